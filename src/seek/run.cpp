/*
 * Drives one decoding run over the inflate engine. BeginRun checks the method, allocates the
 * window, lays the window image and then the seek info over it, and sets up the whole-member
 * check. Decode then calls inflater::DecodeBlock block by block, while the engine's hooks route
 * full windows, flushed bytes and full copy logs through the forwarders below to each watching
 * observer. Flushed bytes also feed the WholeCheck count and CRC-32, which PastSize tests after
 * every block and FinalCheck after the last flush. EndRun frees the window and clears hooks,
 * observers and progress so the same Run can be begun again.
 */
#include "seek/run.h"

#include <cstdio>
#include <cstring>

#include "archive/crc32.h"
#include "seek/seek_info.h"

namespace seek {

const char* ResultText(ScanResult r) {
  switch (r) {
    case ScanResult::Done: return "ok";
    case ScanResult::InputExhausted: return "the compressed data ends before the stream does";
    case ScanResult::InvalidData: return "invalid deflate data";
    case ScanResult::FixedTableNoMemory: return "out of memory for the fixed code table";
    case ScanResult::WindowNoMemory: return "out of memory for the window";
    case ScanResult::MethodNotSupported: return "compression method not supported";
    case ScanResult::ScanFileError: return "the scan file cannot be written";
    case ScanResult::OutputTooLarge: return "the member decodes to more than 256 TiB, beyond what a seek point can hold";
    case ScanResult::CrcMismatch: return "the data is damaged: its CRC-32 is not the archive's";
    case ScanResult::SizeMismatch: return "the data is damaged: it decodes to another size than the archive's";
  }
  return "unknown result";
}

namespace {

// SinkStop counts as Done here, and any value not listed falls back to InvalidData.
ScanResult FromEngine(inflater::Result r) {
  switch (r) {
    case inflater::Result::Done:
    case inflater::Result::SinkStop: return ScanResult::Done;
    case inflater::Result::InputExhausted: return ScanResult::InputExhausted;
    case inflater::Result::InvalidData: return ScanResult::InvalidData;
    case inflater::Result::FixedTableNoMemory: return ScanResult::FixedTableNoMemory;
    case inflater::Result::WindowNoMemory: return ScanResult::WindowNoMemory;
    case inflater::Result::MethodNotSupported: return ScanResult::MethodNotSupported;
  }
  return ScanResult::InvalidData;
}

// The engine's hooks, handed on to the observers.
void OnWindowFull(void* context) {
  Run& run = *static_cast<Run*>(context);
  // Progress is reported before the observers see the full window.
  if (run.progress.report) run.progress.report(run.progress.context, CompressedDone(run));
  for (size_t i = 0; i < run.observerCount; i++) run.observers[i]->WindowFull(run);
}

void OnFlushed(void* context, const uint8_t* data, uint32_t n) {
  Run& run = *static_cast<Run*>(context);
  WholeCheck& c = run.check;
  // The CRC-32 grows only while the run accounts for every byte from the member's start, but the
  // count always grows, so PastSize works from any start point.
  if (c.whole) c.crc = archive::Crc32(c.crc, data, n);
  c.count += n;
  for (size_t i = 0; i < run.observerCount; i++) run.observers[i]->Flushed(data, n);
}

// The output has passed the member's size: damage, whatever else follows.
bool PastSize(const Run& run) { return run.check.checked && run.check.count > run.check.size; }

// At the end of the final block: the whole output against the archive's
// size and CRC-32.
ScanResult FinalCheck(const Run& run) {
  const WholeCheck& c = run.check;
  if (!c.checked) return ScanResult::Done;
  if (c.count != c.size) return ScanResult::SizeMismatch;
  if (c.whole && c.crc != c.expected) return ScanResult::CrcMismatch;
  return ScanResult::Done;
}

void OnCopiesFull(void* context) {
  Run& run = *static_cast<Run*>(context);
  for (size_t i = 0; i < run.observerCount; i++) run.observers[i]->CopiesFull(run);
}

}  // namespace

ScanResult RunObserver::BlockEnded(Run&, bool) { return ScanResult::Done; }
void RunObserver::WindowFull(Run&) {}
void RunObserver::CopiesFull(Run&) {}
void RunObserver::Flushed(const uint8_t*, uint32_t) {}

Output CountOnly(uint64_t declaredSize) {
  Output o;
  // The range [declaredSize, 2 * declaredSize) has no destination and stopAtEnd stays unset, so
  // nothing is copied.
  o.RangeStart = declaredSize;
  o.RangeLength = declaredSize;
  return o;
}

Output CopyRange(uint64_t start, std::span<uint8_t> dest) {
  Output o;
  o.RangeStart = start;
  o.RangeLength = dest.size();
  o.RangeDest = dest.data();
  o.stopAtEnd = true;
  return o;
}

uint32_t SupportedMethods() { return 1u << archive::kMethodDeflate; }

ScanResult BeginRun(Run& run, const MemberData& member, const StartPoint& start) {
  // Marked ended before any early return, so Decode on a run whose BeginRun failed returns Done at
  // once without touching the engine.
  run.ended = true;
  run.observerCount = 0;
  run.check = {};
  inflater::Engine& e = run.engine;
  e.hooks = {};
  // The bound keeps the shift below 32 bits; only the deflate method's bit is set in the mask.
  if (member.method >= 32 || !((SupportedMethods() >> member.method) & 1)) return ScanResult::MethodNotSupported;
  const SeekPoint& p = start.point;
  // An out-of-range windowPos from a damaged point is taken as 0 rather than indexing past the
  // window.
  const uint16_t windowPos = p.windowPos < kWindowSize ? p.windowPos : 0;
  if (!inflater::AllocateWindow(e, p.uncompressedPos)) return ScanResult::WindowNoMemory;
  e.WindowPos = windowPos;
  // Back-references may read what the point's window is given, no more.
  e.validFrom = p.uncompressedPos + windowPos;
  // The image goes in first so the seek info's runs overwrite it where both give bytes.
  if (start.windowImage) inflater::PlaceWindowBytes(e, windowPos, 0, start.windowImage, kWindowSize);
  if (!start.seekInfo.empty() && !LoadSeekInfo(e, start.seekInfo, windowPos)) {
    // The window allocated above is released, since the caller gets no run to end.
    inflater::FreeWindow(e);
    return ScanResult::InvalidData;
  }
  // The window's bytes below windowPos come out first: the output goes on
  // from uncompressedPos.
  const bool fromStart = p.compressedPos == 0 && p.bitCount == 0 && p.uncompressedPos == 0 && windowPos == 0 &&
                         start.seekInfo.empty() && !start.windowImage;
  // WholeCheck fields in order: checked, size, expected, whole, crc, count. From a seek point the
  // CRC-32 is seeded with crcBefore and the count starts at uncompressedPos, because the first
  // flush hands out the window's bytes from that offset on.
  run.check = {member.checked, member.uncompressedSize, member.crc, member.checked && (fromStart || start.crcKnown),
               fromStart ? 0 : start.crcBefore, p.uncompressedPos};
  inflater::StartInput(e, *member.file, member.dataStart, member.compressedSize, p.compressedPos, p.bitBuffer,
                       p.bitCount);
  run.ended = false;
  return ScanResult::Done;
}

bool Watch(Run& run, RunObserver& observer) {
  // Watch is refused once kMaxObservers are registered; BeginRun and EndRun reset the count.
  if (run.observerCount == kMaxObservers) return false;
  run.observers[run.observerCount++] = &observer;
  return true;
}

void EndRun(Run& run) {
  inflater::FreeWindow(run.engine);
  run.engine.hooks = {};
  run.observerCount = 0;
  run.progress = {};
  run.ended = true;
}

uint64_t BytesCopied(const Run& run) { return run.engine.sink.RangeCopied; }

uint64_t NextOutputOffset(const Run& run) {
  const inflater::Engine& e = run.engine;
  if (run.ended) return inflater::OutputPosition(e);  // the final flush handed out the rest
  // Once the current window has been flushed, the next flush starts after it: with windowBase
  // 65536 that is 98304, otherwise 65536.
  return e.block.windowFlushed ? e.windowBase + kWindowSize : e.windowBase;
}

const uint8_t* DecodedAt(const Run& run, int64_t from) { return inflater::HistoryAt(run.engine, from); }

uint64_t CompressedDone(const Run& run) { return inflater::CompressedPosition(run.engine); }

bool CrcKnown(const Run& run) { return run.check.whole; }

uint32_t CrcSoFar(const Run& run) { return run.check.crc; }

std::string DamageText(const Run& run, ScanResult result) {
  const WholeCheck& c = run.check;
  if (result == ScanResult::SizeMismatch)
    return "it decodes to " + std::string(c.count > c.size ? "more than " : "") + std::to_string(c.count) +
           " bytes where the archive says " + std::to_string(c.size);
  if (result == ScanResult::CrcMismatch) {
    char text[64];
    std::snprintf(text, sizeof text, "CRC-32 %08x where the archive says %08x", c.crc, c.expected);
    return text;
  }
  return ResultText(result);
}

ScanResult Decode(Run& run, const Output& output) {
  inflater::Engine& e = run.engine;
  if (run.ended) return ScanResult::Done;
  e.sink = output;
  // The output's offsets carry on from where the previous Decode left the run, so consecutive
  // calls see one continuous stream.
  e.sink.OutputCount = NextOutputOffset(run);
  e.sink.RangeCopied = 0;
  // An output already satisfied, such as an empty copy range, returns before any block is decoded.
  if (inflater::SinkSatisfied(e)) return ScanResult::Done;

  e.hooks.context = &run;
  // The flush and output hooks are left null when nothing would use them; copiesFull is always
  // set.
  e.hooks.flush = run.observerCount > 0 || run.progress.report ? OnWindowFull : nullptr;
  e.hooks.output = run.observerCount > 0 || run.check.checked || run.check.whole ? OnFlushed : nullptr;
  e.hooks.copiesFull = OnCopiesFull;

  for (;;) {
    bool last = false;
    const inflater::Result result = inflater::DecodeBlock(e, last);
    // Tested before the engine's result, so passing the archive's size wins over any other outcome
    // of the same block.
    if (PastSize(run)) {
      run.ended = true;
      return ScanResult::SizeMismatch;
    }
    // The output has what it asked for: the run may go on later.
    if (result == inflater::Result::SinkStop) return ScanResult::Done;
    if (result != inflater::Result::Done) {
      run.ended = true;
      return FromEngine(result);
    }
    for (size_t i = 0; i < run.observerCount; i++) {
      // Observers are asked in the order they were added, and the first result other than Done
      // ends the run before the rest hear of this block.
      if (const ScanResult r = run.observers[i]->BlockEnded(run, last); r != ScanResult::Done) {
        run.ended = true;
        return r;
      }
    }
    if (last) break;
  }
  run.ended = true;
  // The last window's bytes below the write position are handed out here, so the check's count and
  // CRC-32 include them before FinalCheck compares.
  inflater::FlushWindow(e, e.WindowPos);
  return FinalCheck(run);
}

bool PointHere(const Run& run, SeekPoint& point) {
  const inflater::Engine& e = run.engine;
  // The scan file holds positions of 48 bits.
  const inflater::BitState bits = inflater::CaptureBitState(e);
  // Either position past what the scan record can store makes the point unusable, and `point` is
  // left unchanged.
  if (e.windowBase > scan_record::kMaxPosition || bits.compressedPos > scan_record::kMaxPosition) return false;
  point = {};
  point.compressedPos = bits.compressedPos;
  point.uncompressedPos = e.windowBase;
  point.windowPos = static_cast<uint16_t>(e.WindowPos);
  point.bitBuffer = bits.bitBuffer;
  point.bitCount = bits.bitCount;
  return true;
}

void CopyWindowImage(const Run& run, std::span<uint8_t, kWindowSize> image) {
  // Offsets below the write position hold this window's bytes; the others
  // still hold the previous window's.
  const inflater::Engine& e = run.engine;
  std::memcpy(image.data(), e.Window, e.WindowPos);
  // Offsets from WindowPos up are copied from kWindowSize bytes before e.Window, where the
  // previous window is read: with WindowPos 100, image bytes 0..99 are the current window's and
  // 100..32767 the previous one's.
  std::memcpy(image.data() + e.WindowPos, e.Window - kWindowSize + e.WindowPos, kWindowSize - e.WindowPos);
}

ScanResult ResumeAt(Run& run, const MemberData& member, const StartPoint& start, uint64_t from,
                    std::span<uint8_t> dest, uint64_t& copied) {
  // Cleared first, so a failed BeginRun reports nothing copied; EndRun runs after every Decode,
  // whatever its result.
  copied = 0;
  ScanResult result = BeginRun(run, member, start);
  if (result != ScanResult::Done) return result;
  result = Decode(run, CopyRange(from, dest));
  copied = BytesCopied(run);
  EndRun(run);
  return result;
}

}  // namespace seek
