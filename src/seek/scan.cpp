#include "seek/scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace seek {

using inflater::kWindowSize;

namespace {

// Where a file's name puts it: "." for a bare name.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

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
constexpr size_t kDirectWrite = 4096;
// Spilled pending points move to and from their file this many at a time.
constexpr size_t kSpillChunk = 4096;

// --- Points waiting for their seek info ---------------------------------------

bool QueueEmpty(const PendingQueue& q) { return q.head.empty() && q.spillRead == q.spillEnd && q.tail.empty(); }

void SpillTail(PendingQueue& q) {
  if (q.tail.empty() || q.error) return;
  if (!q.spill.IsOpen()) q.error = platform::TryCreateAnonymous(q.spill, q.directory);
  const size_t bytes = q.tail.size() * sizeof(SeekRecord);
  if (!q.error) q.error = platform::TryWriteAt(q.spill, q.spillEnd, q.tail.data(), bytes);
  q.spillEnd += bytes;
  q.tail.clear();
}

void Push(PendingQueue& q, const SeekRecord& r) {
  if (q.spillRead == q.spillEnd && q.tail.empty() && q.head.size() < q.memoryLimit) {
    q.head.push_back(r);
    return;
  }
  q.tail.push_back(r);
  if (q.tail.size() >= std::min(kSpillChunk, q.memoryLimit)) SpillTail(q);
}

// The oldest point, brought into memory; the queue must not be empty.
const SeekRecord& Front(PendingQueue& q) {
  if (q.head.empty()) {
    if (q.spillRead < q.spillEnd) {
      const uint64_t spilled = (q.spillEnd - q.spillRead) / sizeof(SeekRecord);
      std::vector<SeekRecord> chunk(std::min<uint64_t>(std::min(kSpillChunk, q.memoryLimit), spilled));
      const size_t bytes = chunk.size() * sizeof(SeekRecord);
      const long got = q.error ? -1 : platform::TryReadAt(q.spill, q.spillRead, chunk.data(), bytes);
      if (got != static_cast<long>(bytes) && !q.error) q.error = got < 0 ? errno : EIO;
      q.spillRead += bytes;
      if (q.spillRead == q.spillEnd) q.spillRead = q.spillEnd = 0;  // the file is used again from its start
      q.head.assign(chunk.begin(), chunk.end());
    } else {
      q.head.assign(q.tail.begin(), q.tail.end());
      q.tail.clear();
    }
  }
  return q.head.front();
}

void PopFront(PendingQueue& q) {
  Front(q);
  q.head.pop_front();
}

void ClearQueue(PendingQueue& q) {
  q.head.clear();
  q.tail.clear();
  q.spillRead = q.spillEnd = 0;
  platform::TryClose(q.spill);
  q.error = 0;
}

// --- Records ------------------------------------------------------------------

void FlushRecords(Scanner& s) {
  if (!s.scanError && !s.pendingWrites.empty())
    s.scanError = platform::TryWrite(s.scanFile, s.pendingWrites.data(), s.pendingWrites.size());
  s.pendingWrites.clear();
}

// Builds the seek info of the point at `position` into s.info (points at one
// position share it).
void BuildInfo(Scanner& s, uint64_t position) {
  if (position == s.infoPosition) return;
  BuildSeekInfo(s.log, position, s.engine, s.info);
  s.infoPosition = position;
}

// Writes a point's record with s.info, its seek info.
void WriteRecord(Scanner& s, SeekRecord r) {
  r.seekInfoSize = static_cast<uint32_t>(s.info.size());
  const size_t at = s.pendingWrites.size();
  s.pendingWrites.resize(at + scan_record::kSize);
  scan_record::Encode(r, s.pendingWrites.data() + at);
  if (s.info.size() < kDirectWrite) {
    s.pendingWrites.insert(s.pendingWrites.end(), s.info.begin(), s.info.end());
  } else {
    // A big seek info goes out as it is rather than through another copy.
    FlushRecords(s);
    if (!s.scanError) s.scanError = platform::TryWrite(s.scanFile, s.info.data(), s.info.size());
  }
  if (s.pendingWrites.size() >= kWriteChunk) FlushRecords(s);
}

// Writes the waiting points whose seek info can be built: those at least a
// window behind `end` (everything, at the run's end), in order.
void WriteWaiting(Scanner& s, uint64_t end) {
  while (!QueueEmpty(s.waiting)) {
    const SeekRecord r = Front(s.waiting);
    if (r.Position() + kWindowSize > end) break;
    PopFront(s.waiting);
    BuildInfo(s, r.Position());
    WriteRecord(s, r);
  }
}

// Forgets the reads that no point still waiting for its seek info needs.
void DropUnneededAccesses(Scanner& s) {
  uint64_t oldest = inflater::OutputPosition(s.engine);
  if (!QueueEmpty(s.waiting))
    oldest = Front(s.waiting).Position();
  else if (s.SeekPointPending && !s.currentInfoDone)
    oldest = s.current.Position();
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
  WriteWaiting(s, end);
  // The newest point's seek info waits in s.info for its next block to end.
  if (QueueEmpty(s.waiting) && s.SeekPointPending && !s.currentInfoDone &&
      s.current.Position() + kWindowSize <= end) {
    BuildInfo(s, s.current.Position());
    s.currentInfoDone = true;
  }
  DropUnneededAccesses(s);
}

void OnOutput(void* context, const uint8_t* data, uint32_t n) {
  auto& s = *static_cast<Scanner*>(context);
  s.output.observer(s.output.observerContext, data, n);
}

// The engine records only the reads from before the latest point's window
// (no other read can matter to any point) straight into the log; this gives
// it room.
void OnCopiesFull(void* context) {
  auto& s = *static_cast<Scanner*>(context);
  TakeEngineAccesses(s.log, s.engine.hooks);
  MakeRoom(s.log);
  AttachAccessLog(s.log, s.engine.hooks);
}

// At the end of a run: the point whose next block never ended is dropped;
// the others get the reads seen so far.
void FinishRecording(Scanner& s) {
  s.SeekPointPending = false;
  WriteWaiting(s, UINT64_MAX);
  FlushRecords(s);
  if (!s.scanError && s.waiting.error) s.scanError = s.waiting.error;
  ClearQueue(s.waiting);
  s.infoPosition = UINT64_MAX;
  ClearAccessLog(s.log);
}

// Sets up recording for a run; false when the scan file cannot be made.
bool StartRecording(Scanner& s) {
  ClearQueue(s.waiting);
  s.waiting.directory = DirectoryOf(s.ScanFileName);
  ClearAccessLog(s.log);
  s.infoPosition = UINT64_MAX;
  s.pendingWrites.clear();
  s.scanError = 0;
  s.SeekPointPending = false;
  platform::TryClose(s.scanFile);
  // A name cut to fit would name another file.
  if (s.ScanFileName.size() > kMaxScanFileName) {
    s.scanError = ENAMETOOLONG;
    return false;
  }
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
  if (s.SeekPointPending) {
    // Its seek info is built only once every earlier point's is.
    if (s.currentInfoDone)
      WriteRecord(s, s.current);
    else
      Push(s.waiting, s.current);
    s.SeekPointPending = false;
  }
  if (!s.scanError && s.waiting.error) s.scanError = s.waiting.error;
  if (s.scanError) return Result::ScanFileError;
  if (lastBlock) return Result::Done;
  if (!BoundaryRecord(s, s.current)) return Result::OutputTooLarge;
  s.currentInfoDone = false;
  s.SeekPointPending = true;
  // Every seek info holds the point's window below the point, so only reads
  // from before that window need recording, for this point and every one
  // still waiting (their windows start no later).
  e.hooks.copyBefore = static_cast<int64_t>(s.current.Position() - s.current.windowPos);
  return Result::Done;
}

}  // namespace

bool BoundaryRecord(const Scanner& s, SeekRecord& record) {
  const inflater::Engine& e = s.engine;
  // A seek record holds the output before the window in 32 bits.
  if (e.windowBase > UINT32_MAX) return false;
  const inflater::BitState bits = inflater::CaptureBitState(e);
  record = {};
  record.compressedPos = bits.compressedPos;
  record.uncompressedPos = static_cast<uint32_t>(e.windowBase);
  record.windowPos = static_cast<uint16_t>(e.WindowPos);
  record.bitBuffer = bits.bitBuffer;
  record.bitCount = bits.bitCount;
  return true;
}

void CopyWindowImage(const Scanner& s, std::span<uint8_t, inflater::kWindowSize> image) {
  // Offsets below the write position hold this window's bytes; the others
  // still hold the previous window's.
  const inflater::Engine& e = s.engine;
  std::memcpy(image.data(), e.Window, e.WindowPos);
  std::memcpy(image.data() + e.WindowPos, e.Window - kWindowSize + e.WindowPos, kWindowSize - e.WindowPos);
}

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
    } else if (s.boundary.atBoundary && !lastBlock) {
      s.boundary.atBoundary(s.boundary.context, s);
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
  s.scanError = 0;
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
