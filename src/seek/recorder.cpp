#include "seek/recorder.h"

#include <algorithm>
#include <cerrno>

#include "seek/seek_info.h"

namespace seek {

namespace {

// Where a file's name puts it: "." for a bare name.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Records are gathered and written a few hundred kilobytes at a time.
constexpr size_t kWriteChunk = 256 * 1024;
constexpr size_t kDirectWrite = 4096;

// --- Records ------------------------------------------------------------------

void FlushRecords(Recorder& s) {
  if (!s.writeError && !s.pendingWrites.empty())
    s.writeError = platform::TryWrite(s.scanFile, s.pendingWrites.data(), s.pendingWrites.size());
  s.pendingWrites.clear();
}

// Builds the seek info of the point at `position` into s.info (points at one
// position share it).
void BuildInfo(Recorder& s, const Run& run, uint64_t position) {
  if (position == s.infoPosition) return;
  BuildSeekInfo(s.log, position, run, s.info, s.infoKind);
  s.infoPosition = position;
}

// Writes a point's record with s.info, its seek info.
void WriteRecord(Recorder& s, SeekPoint r) {
  r.seekInfoSize = static_cast<uint32_t>(s.info.size());
  const size_t at = s.pendingWrites.size();
  s.pendingWrites.resize(at + scan_record::kSize);
  scan_record::Encode(r, s.pendingWrites.data() + at);
  if (s.info.size() < kDirectWrite) {
    s.pendingWrites.insert(s.pendingWrites.end(), s.info.begin(), s.info.end());
  } else {
    // A big seek info goes out as it is rather than through another copy.
    FlushRecords(s);
    if (!s.writeError) s.writeError = platform::TryWrite(s.scanFile, s.info.data(), s.info.size());
  }
  if (s.pendingWrites.size() >= kWriteChunk) FlushRecords(s);
}

// Writes the waiting points whose seek info can be built: those at least a
// window behind `end` (everything, at the run's end), in order.
void WriteWaiting(Recorder& s, const Run& run, uint64_t end) {
  while (!QueueEmpty(s.waiting)) {
    const SeekPoint r = Front(s.waiting);
    if (r.Position() + kWindowSize > end) break;
    PopFront(s.waiting);
    BuildInfo(s, run, r.Position());
    WriteRecord(s, r);
  }
}

// Forgets the reads that no point still waiting for its seek info needs.
void DropUnneededAccesses(Recorder& s, const Run& run) {
  uint64_t oldest = inflater::OutputPosition(run.engine);
  if (!QueueEmpty(s.waiting))
    oldest = Front(s.waiting).Position();
  else if (s.SeekPointPending && !s.currentInfoDone)
    oldest = s.current.Position();
  DropAccessesBefore(s.log, oldest);
}

}  // namespace

// Seek info is due for every point the decoder is a window past. Called
// before each full window moves on, while the history still holds what
// those points need.
void Recorder::WindowFull(Run& run) {
  TakeEngineAccesses(log, run.engine.hooks);
  const uint64_t end = run.engine.windowBase + kWindowSize;
  WriteWaiting(*this, run, end);
  // The newest point's seek info waits in `info` for its next block to end.
  if (QueueEmpty(waiting) && SeekPointPending && !currentInfoDone && current.Position() + kWindowSize <= end) {
    BuildInfo(*this, run, current.Position());
    currentInfoDone = true;
  }
  DropUnneededAccesses(*this, run);
}

// The engine records only the reads from before the latest point's window
// (no other read can matter to any point) straight into the log; this gives
// it room.
void Recorder::CopiesFull(Run& run) {
  TakeEngineAccesses(log, run.engine.hooks);
  MakeRoom(log);
  AttachAccessLog(log, run.engine.hooks);
}

// A boundary between blocks: the point before it has its next block done,
// and a new point is taken unless the stream has ended.
ScanResult Recorder::BlockEnded(Run& run, bool last) {
  inflater::Engine& e = run.engine;
  TakeEngineAccesses(log, e.hooks);
  if (SeekPointPending) {
    // Its seek info is built only once every earlier point's is.
    if (currentInfoDone)
      WriteRecord(*this, current);
    else
      Push(waiting, current);
    SeekPointPending = false;
  }
  if (!writeError && waiting.error) writeError = waiting.error;
  if (writeError) return ScanResult::ScanFileError;
  if (last) return ScanResult::Done;
  if (!PointHere(run, current)) return ScanResult::OutputTooLarge;
  currentInfoDone = false;
  SeekPointPending = true;
  // Every seek info holds the point's window below the point, so only reads
  // from before that window need recording, for this point and every one
  // still waiting (their windows start no later).
  e.hooks.copyBefore = static_cast<int64_t>(current.Position() - current.windowPos);
  return ScanResult::Done;
}

platform::Error StartRecording(Recorder& s, Run& run, const std::string& scanFileName) {
  s.ScanFileName = scanFileName;
  ClearQueue(s.waiting);
  s.waiting.directory = DirectoryOf(s.ScanFileName);
  ClearAccessLog(s.log);
  s.infoPosition = UINT64_MAX;
  s.pendingWrites.clear();
  s.writeError = 0;
  s.error = {};
  s.SeekPointPending = false;
  platform::TryClose(s.scanFile);
  // A name cut to fit would name another file.
  if (s.ScanFileName.size() > kMaxScanFileName)
    return s.error = platform::SystemError(platform::Status::ScanFile, s.ScanFileName, ENAMETOOLONG);
  if (int err = platform::TryCreatePrivate(s.scanFile, s.ScanFileName))
    return s.error = platform::SystemError(platform::Status::ScanFile, s.ScanFileName, err);
  AttachAccessLog(s.log, run.engine.hooks);
  Watch(run, s);
  return {};
}

platform::Error FinishRecording(Recorder& s, Run& run) {
  TakeEngineAccesses(s.log, run.engine.hooks);
  s.SeekPointPending = false;
  WriteWaiting(s, run, UINT64_MAX);
  FlushRecords(s);
  if (!s.writeError && s.waiting.error) s.writeError = s.waiting.error;
  ClearQueue(s.waiting);
  s.infoPosition = UINT64_MAX;
  ClearAccessLog(s.log);
  if (s.writeError) {
    // A scan file that could not be written whole is of no use.
    s.error = platform::SystemError(platform::Status::ScanFile, s.ScanFileName, s.writeError);
    platform::TryDelete(s.ScanFileName);
    platform::TryClose(s.scanFile);
  }
  return s.error;
}

}  // namespace seek
