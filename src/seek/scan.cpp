#include "seek/scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace seek {

using inflater::kWindowSize;

uint32_t SupportedMethods() { return 1u << 8; }

Output Output::Count(uint32_t declaredSize) {
  Output o;
  o.rangeStart = declaredSize;
  o.rangeLength = declaredSize;
  return o;
}

Output Output::CopyRange(uint64_t start, std::span<uint8_t> dest) {
  Output o;
  o.rangeStart = start;
  o.rangeLength = dest.size();
  o.dest = dest.data();
  o.stopAtEnd = true;
  return o;
}

Output Output::Observe(uint32_t declaredSize, void (*observer)(void*, const uint8_t*, uint32_t), void* context) {
  Output o = Count(declaredSize);
  o.observer = observer;
  o.observerContext = context;
  return o;
}

bool LoadSeekInfo(inflater::Engine& e, std::span<const uint8_t> info, uint16_t windowPos) {
  const auto size = static_cast<uint32_t>(info.size());
  if (!ValidSeekInfo(info.data(), size)) return false;
  for (uint32_t pos = 0; pos < size;) {
    const uint32_t offset = GetU16(info.data() + pos);
    const uint32_t length = GetU16(info.data() + pos + 2);
    pos += 4;
    inflater::PlaceWindowBytes(e, windowPos, offset, info.data() + pos, length);
    pos += length;
  }
  return true;
}

namespace {

// Records are gathered and written a few hundred kilobytes at a time.
constexpr size_t kWriteChunk = 256 * 1024;

void FlushRecords(Scanner& s) {
  if (!s.scanError && !s.pendingWrites.empty())
    s.scanError = platform::TryWrite(s.scanFile, s.pendingWrites.data(), s.pendingWrites.size());
  s.pendingWrites.clear();
}

void WriteRecord(Scanner& s, PendingPoint& p) {
  const std::vector<uint8_t>& info = *p.info;
  p.record.seekInfoSize = static_cast<uint32_t>(info.size());
  const size_t at = s.pendingWrites.size();
  s.pendingWrites.resize(at + scan_record::kSize);
  scan_record::Encode(p.record, s.pendingWrites.data() + at);
  s.pendingWrites.insert(s.pendingWrites.end(), info.begin(), info.end());
  if (s.pendingWrites.size() >= kWriteChunk) FlushRecords(s);
}

void FinishInfo(Scanner& s, PendingPoint& p) {
  if (p.infoDone) return;
  const uint64_t position = p.record.Position();
  if (position != s.lastInfoPosition) {
    auto info = std::make_shared<std::vector<uint8_t>>();
    BuildSeekInfo(s.log, position, s.engine, *info);
    s.lastInfo = std::move(info);
    s.lastInfoPosition = position;
  }
  p.info = s.lastInfo;
  p.infoDone = true;
}

// Writes, in order, the points whose seek info and next block are both done;
// forgets the reads no unfinished point needs.
void WriteReady(Scanner& s) {
  while (!s.pending.empty() && s.pending.front().infoDone && s.pending.front().nextBlockDone) {
    WriteRecord(s, s.pending.front());
    s.pending.pop_front();
  }
  uint64_t oldest = inflater::OutputPosition(s.engine);
  for (const PendingPoint& p : s.pending) {
    if (!p.infoDone) {
      oldest = p.record.Position();
      break;
    }
  }
  DropAccessesBefore(s.log, oldest);
}

// Seek info is due for every point the decoder is a window past. Called
// before each full window moves on, while the history still holds what
// those points need.
void OnWindowFull(void* context) {
  auto& s = *static_cast<Scanner*>(context);
  if (s.progress.report) s.progress.report(s.progress.context, inflater::CompressedPosition(s.engine));
  if (!s.Recording) return;
  TakeEngineAccesses(s.log, s.engine.hooks);
  const uint64_t end = s.engine.windowBase + kWindowSize;
  for (PendingPoint& p : s.pending) {
    if (p.record.Position() + kWindowSize > end) break;
    FinishInfo(s, p);
  }
  WriteReady(s);
}

void OnOutput(void* context, const uint8_t* data, uint32_t n) {
  auto& s = *static_cast<Scanner*>(context);
  s.output.observer(s.output.observerContext, data, n);
}

// The engine records only the reads from before the latest point (no other
// read can matter to any point) straight into the log; this gives it room.
void OnCopiesFull(void* context) {
  auto& s = *static_cast<Scanner*>(context);
  TakeEngineAccesses(s.log, s.engine.hooks);
  MakeRoom(s.log);
  AttachAccessLog(s.log, s.engine.hooks);
}

// At the end of a run: the point whose next block never ended is dropped;
// the others get the reads seen so far.
void FinishRecording(Scanner& s) {
  if (!s.pending.empty() && !s.pending.back().nextBlockDone) s.pending.pop_back();
  for (PendingPoint& p : s.pending) FinishInfo(s, p);
  WriteReady(s);
  FlushRecords(s);
  s.pending.clear();
  s.lastInfo.reset();
  ClearAccessLog(s.log);
}

// Sets up recording for a run; false when the scan file cannot be made.
bool StartRecording(Scanner& s) {
  s.pending.clear();
  ClearAccessLog(s.log);
  s.lastInfoPosition = UINT64_MAX;
  s.pendingWrites.clear();
  s.scanError = 0;
  platform::TryClose(s.scanFile);
  if (int err = platform::TryCreatePrivate(s.scanFile, s.ScanFileName)) {
    s.scanError = err;
    return false;
  }
  s.engine.hooks.copiesFull = OnCopiesFull;
  AttachAccessLog(s.log, s.engine.hooks);
  return true;
}

// A boundary between blocks: the point before it has its next block done,
// and a new point is captured unless the stream has ended.
Result AtBoundary(Scanner& s, bool lastBlock) {
  inflater::Engine& e = s.engine;
  if (s.SeekPointPending && !s.pending.empty()) s.pending.back().nextBlockDone = true;
  WriteReady(s);
  if (s.scanError) return Result::ScanFileError;
  if (lastBlock) return Result::Done;
  // A seek record holds the output before the window in 32 bits.
  if (e.windowBase > UINT32_MAX) return Result::OutputTooLarge;
  PendingPoint p;
  const inflater::BitState bits = inflater::CaptureBitState(e);
  p.record.compressedPos = bits.compressedPos;
  p.record.uncompressedPos = static_cast<uint32_t>(e.windowBase);
  p.record.windowPos = static_cast<uint16_t>(e.WindowPos);
  p.record.bitBuffer = bits.bitBuffer;
  p.record.bitCount = bits.bitCount;
  s.pending.push_back(std::move(p));
  s.SeekPointPending = true;
  e.hooks.copyBefore = static_cast<int64_t>(s.pending.back().record.Position());
  return Result::Done;
}

}  // namespace

Result BeginRun(Scanner& s, const MemberData& member, const StartPoint& start) {
  s.ended = true;
  if (member.method >= 32 || !((SupportedMethods() >> member.method) & 1)) return Result::MethodNotSupported;
  inflater::Engine& e = s.engine;
  const SeekRecord& r = start.record;
  const uint16_t windowPos = r.windowPos < kWindowSize ? r.windowPos : 0;
  if (!inflater::AllocateWindow(e, r.uncompressedPos)) return Result::WindowNoMemory;
  e.WindowPos = windowPos;
  if (start.windowImage) inflater::PlaceWindowBytes(e, windowPos, 0, start.windowImage, kWindowSize);
  if (!start.seekInfo.empty() && !LoadSeekInfo(e, start.seekInfo, windowPos)) {
    inflater::FreeWindow(e);
    return Result::InvalidData;
  }
  inflater::StartInput(e, *member.file, member.dataStart, member.compressedSize, r.compressedPos, r.bitBuffer,
                       r.bitCount);
  s.ended = false;
  return Result::Done;
}

void EndRun(Scanner& s) {
  inflater::FreeWindow(s.engine);
  s.engine.hooks = {};
  s.ended = true;
}

uint64_t BytesCopied(const Scanner& s) { return s.engine.sink.RangeCopied; }

uint64_t NextOutputOffset(const Scanner& s) {
  const inflater::Engine& e = s.engine;
  if (s.ended) return inflater::OutputPosition(e);  // the final flush handed out the rest
  return e.block.windowFlushed ? e.windowBase + kWindowSize : e.windowBase;
}

Result RunDecoder(Scanner& s, const Output& output) {
  inflater::Engine& e = s.engine;
  if (s.ended) return Result::Done;
  e.sink = {NextOutputOffset(s), output.rangeStart, output.rangeLength, output.dest, 0, output.stopAtEnd};
  if (inflater::SinkSatisfied(e)) return Result::Done;

  s.output = output;
  e.hooks.context = &s;
  e.hooks.flush = (s.Recording || s.progress.report) ? OnWindowFull : nullptr;
  e.hooks.output = output.observer ? OnOutput : nullptr;

  Result result;
  bool lastBlock = false;
  for (;;) {
    result = inflater::DecodeBlock(e, lastBlock);
    if (s.Recording) TakeEngineAccesses(s.log, e.hooks);
    if (result != Result::Done) break;
    if (s.Recording) {
      result = AtBoundary(s, lastBlock);
      if (result != Result::Done) break;
    }
    if (lastBlock) break;
  }

  if (result == Result::SinkStop) {
    // The output has what it asked for. A scan ends here like after its
    // final block; any other run may go on later.
    if (s.Recording) s.ended = true;
    return Result::Done;
  }
  s.ended = true;
  if (result == Result::Done) inflater::FlushWindow(e, e.WindowPos);
  return result;
}

Result ScanMember(Scanner& s, const ScanRequest& request) {
  s.Recording = !request.scanFileName.empty();
  s.ScanFileName = request.scanFileName;
  s.SeekPointPending = false;
  s.progress = request.progress;
  s.engine.hooks = {};
  Result result = BeginRun(s, request.member, request.start);
  if (result != Result::Done) return result;
  if (s.Recording && !StartRecording(s)) {
    EndRun(s);
    return Result::ScanFileError;
  }
  result = RunDecoder(s, request.output);
  if (s.Recording) {
    FinishRecording(s);
    if (s.scanError) {
      // A scan file that could not be written whole is of no use.
      platform::TryDelete(s.ScanFileName);
      platform::TryClose(s.scanFile);
      result = Result::ScanFileError;
    }
  }
  EndRun(s);
  s.progress = {};
  return result;
}

Result ResumeAt(Scanner& s, const MemberData& member, const StartPoint& start, uint64_t from, std::span<uint8_t> dest,
                uint64_t& copied) {
  const Result result = ScanMember(s, {.member = member, .start = start, .output = Output::CopyRange(from, dest)});
  copied = BytesCopied(s);
  return result;
}

}  // namespace seek
