#include "seek/scan.h"

#include "seek/little_endian.h"

#include <cerrno>
#include <cstring>

namespace seek {

using inflater::kWindowSize;

uint32_t SupportedMethods() { return 1u << 8; }

const char* ScanResultText(int32_t result) {
  switch (result) {
    case inflater::kDone: return "ok";
    case inflater::kSinkStop: return "stopped: the member decodes to more than twice its declared size";
    case inflater::kInputExhausted: return "the compressed data ends before the stream does";
    case inflater::kInvalidData: return "invalid deflate data";
    case inflater::kFixedTableNoMemory: return "out of memory for the fixed code table";
    case inflater::kWindowNoMemory: return "out of memory for the window";
    case inflater::kMethodNotSupported: return "compression method not supported";
    case kScanFileError: return "the scan file cannot be written";
    default: return "unknown result";
  }
}

void LoadSeekInfo(inflater::Engine& e, const uint8_t* info, uint32_t size, uint16_t windowPos) {
  uint32_t pos = 0;
  while (pos + 4 <= size) {
    const uint32_t offset = GetU16(info + pos);
    const uint32_t length = GetU16(info + pos + 2);
    pos += 4;
    if (length > size - pos || offset + length > kWindowSize) return;
    inflater::PlaceWindowBytes(e, windowPos, offset, info + pos, length);
    pos += length;
  }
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
  SeekPoint& sp = p.point;
  const std::vector<uint8_t>& info = *p.info;
  sp.seekInfoSize = static_cast<uint32_t>(info.size());
  for (uint32_t v : {sp.compressedPos, sp.uncompressedPos, uint32_t{sp.windowPos}, sp.bitBuffer,
                     uint32_t{sp.bitCount}, sp.seekInfoSize})
    PutU32(s.pendingWrites, v);
  s.pendingWrites.insert(s.pendingWrites.end(), info.begin(), info.end());
  if (s.pendingWrites.size() >= kWriteChunk) FlushRecords(s);
}

void FinishInfo(Scanner& s, PendingPoint& p) {
  if (p.infoDone) return;
  if (p.position != s.lastInfoPosition) {
    auto info = std::make_shared<std::vector<uint8_t>>();
    BuildSeekInfo(s.log, p.position, s.engine, *info);
    s.lastInfo = std::move(info);
    s.lastInfoPosition = p.position;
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
      oldest = p.position;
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
  if (s.progress) s.progress(s.progressContext, s);
  if (!s.Recording) return;
  TakeEngineAccesses(s.log, s.engine.hooks);
  const uint64_t end = s.engine.windowBase + kWindowSize;
  for (PendingPoint& p : s.pending) {
    if (p.position + kWindowSize > end) break;
    FinishInfo(s, p);
  }
  WriteReady(s);
}

void OnOutput(void* context, const uint8_t* data, uint32_t n) {
  auto& s = *static_cast<Scanner*>(context);
  s.output(s.outputContext, data, n);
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
void FinishRun(Scanner& s) {
  if (!s.pending.empty() && !s.pending.back().nextBlockDone) s.pending.pop_back();
  for (PendingPoint& p : s.pending) FinishInfo(s, p);
  WriteReady(s);
  FlushRecords(s);
  s.pending.clear();
  s.lastInfo.reset();
  ClearAccessLog(s.log);
}

}  // namespace

uint64_t ScanProgress(const Scanner& s) { return inflater::CompressedPosition(s.engine); }

int32_t RunDecoder(Scanner& s, uint16_t windowPos, uint32_t bitBuffer, uint8_t bitCount) {
  (void)bitBuffer;
  (void)bitCount;  // already in the engine's bit reader (StartInput)
  inflater::Engine& e = s.engine;
  e.WindowPos = windowPos;

  s.pending.clear();
  ClearAccessLog(s.log);
  s.lastInfoPosition = UINT64_MAX;
  s.pendingWrites.clear();
  s.scanError = 0;
  e.hooks = {};
  if (s.Recording) {
    platform::TryClose(s.scanFile);
    if (int err = platform::TryCreatePrivate(s.scanFile, s.ScanFileName)) {
      s.scanError = err;
      return kScanFileError;
    }
    e.hooks.copiesFull = OnCopiesFull;
    AttachAccessLog(s.log, e.hooks);
  }
  e.hooks.context = &s;
  e.hooks.flush = (s.Recording || s.progress) ? OnWindowFull : nullptr;
  e.hooks.output = s.output ? OnOutput : nullptr;

  int32_t result;
  int32_t lastBlock = 0;
  do {
    result = inflater::DecodeBlock(e, lastBlock);
    if (s.Recording) TakeEngineAccesses(s.log, e.hooks);
    if (result != inflater::kDone) break;
    if (s.Recording) {
      if (s.SeekPointPending && !s.pending.empty()) s.pending.back().nextBlockDone = true;
      WriteReady(s);
      if (s.scanError) break;
      if (!lastBlock) {
        PendingPoint p;
        const inflater::BitState bits = inflater::CaptureBitState(e);
        p.point.compressedPos = bits.compressedPos;
        p.point.uncompressedPos = e.sink.OutputCount;
        p.point.windowPos = static_cast<uint16_t>(e.WindowPos);
        p.point.bitBuffer = bits.bitBuffer;
        p.point.bitCount = bits.bitCount;
        p.position = inflater::OutputPosition(e);
        s.pending.push_back(std::move(p));
        s.SeekPointPending = true;
        e.hooks.copyBefore = static_cast<int64_t>(s.pending.back().position);
      }
    }
  } while (!lastBlock);

  if (s.Recording) {
    FinishRun(s);
    if (s.scanError) {
      // A scan file that could not be written whole is of no use.
      platform::TryDelete(s.ScanFileName);
      platform::TryClose(s.scanFile);
      result = kScanFileError;
    }
  }
  if (result == inflater::kDone || result == inflater::kSinkStop) {
    inflater::FlushWindow(e, e.WindowPos);
    result = inflater::kDone;
  }
  e.hooks = {};
  return result;
}

int32_t ScanMember(Scanner& s, platform::File& archive, uint64_t dataStart, uint32_t compressedSize, uint32_t method,
                   uint32_t startOffset, uint16_t windowPos, uint32_t bitBuffer, uint8_t bitCount,
                   const uint8_t* seekInfo, uint32_t seekInfoSize, const uint8_t* windowFill) {
  if (method >= 32 || !((SupportedMethods() >> method) & 1)) return inflater::kMethodNotSupported;
  inflater::Engine& e = s.engine;
  if (!inflater::AllocateWindow(e)) return inflater::kWindowNoMemory;
  if (windowPos >= kWindowSize) windowPos = 0;
  if (windowFill) inflater::PlaceWindowBytes(e, windowPos, 0, windowFill, kWindowSize);
  if (seekInfo && seekInfoSize) LoadSeekInfo(e, seekInfo, seekInfoSize, windowPos);
  inflater::StartInput(e, archive, dataStart, compressedSize, startOffset, bitBuffer, bitCount);
  const int32_t result = RunDecoder(s, windowPos, bitBuffer, bitCount);
  inflater::FreeWindow(e);
  return result;
}

}  // namespace seek
