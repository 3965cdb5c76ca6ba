#include "seek/parallel_scan.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <zlib.h>

#include "archive/crc32.h"
#include "inflate/block_finder.h"
#include "seek/seek_info.h"

namespace seek {

namespace {

using inflater::kWindowMask;
using Clock = std::chrono::steady_clock;

// Output a chunk decodes between two looks at the chunk before it.
constexpr uint64_t kSlice = 4 * kWindowSize;
// A chunk's decoder keeps this many windows of output: what it decodes
// before it knows its window stays there until it does.
constexpr uint32_t kHistoryWindows = 256;
// No chunk starts this close to the data's end: there the reader's state
// from before a start could decide where the data runs dry.
constexpr uint64_t kEndMargin = 64;
// A dynamic block's header is never longer than this.
constexpr uint64_t kMaxHeaderBytes = 640;
constexpr uint64_t kFinderPiece = 256 << 10;
// Records a chunk keeps while the chunks before it are not written yet,
// and those of finished chunks waiting for their turn, all together.
constexpr size_t kRecordCap = 4 << 20;
constexpr size_t kParkedCap = 8 << 20;
constexpr size_t kWriteChunk = 256 << 10;
// The start point of a chunk, whose state the chunk before hands over.
constexpr uint64_t kHandedOverState = UINT64_MAX;
// Members whose positions could pass what a seek point holds are scanned serially.
constexpr uint64_t kMaxParallelSize = uint64_t{1} << 44;
// Members smaller than this gain little from more threads: two threads
// made a 4 MB member (two chunks) 1.6 times as fast, a 2 MB one no faster
// (bench/parallel_scan_bench).
constexpr uint64_t kMinParallelSize = 4 << 20;
// Where copies of copies of the window before a chunk go on all through it
// (text whose words refer to their last use), a guess gives nothing: its
// whole output is decoded again in turn. After this many such chunks of
// at least kPersistentOutput in a row, the next kGuessPause chunks are not
// guessed.
constexpr unsigned kPersistentInARow = 2;
constexpr uint64_t kPersistentOutput = 1 << 20;
constexpr uint64_t kGuessPause = 8;

uint64_t RoundUpToWindow(uint64_t n) { return (n + kWindowMask) & ~uint64_t{kWindowMask}; }

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// What a chunk hands the next one where it ends: at its first boundary at
// or past the next chunk's first byte that starts a block a guess can find.
struct Handover {
  bool ready = false;
  bool last = false;  // the scan ends in this chunk; later chunks have nothing
  uint64_t endBit = 0;
  SeekPoint state;              // the reader's state at the end
  uint64_t endOutput = 0;       // output offset of the end
  std::vector<uint8_t> window;  // the kWindowSize bytes before the end, oldest first
};

// What the threads share.
struct Shared {
  const ParallelScanRequest& request;
  MemberData member;  // the chunks' runs check nothing: the whole is checked from their pieces
  uint64_t compressedSize = 0;
  uint64_t chunkSize = 0;
  uint64_t chunkCount = 0;
  uint64_t stopAt = 0;  // the output offset of the window flush that stops a count-only output
  platform::File& scanFile;
  std::string spillDirectory;
  uint64_t ahead = 0;  // chunks handed out past the one being written

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Handover> handovers;  // by chunk
  uint64_t next = 0;                // chunk to hand out next
  uint64_t head = 0;                // chunk whose records go to the scan file next
  uint64_t lastChunk = 0;           // the chunk the scan ends in (the last one until known)
  std::map<uint64_t, std::vector<uint8_t>> parked;  // records of finished chunks, waiting for their turn
  size_t parkedBytes = 0;
  ScanResult result = ScanResult::Done;
  int writeError = 0;
  bool cancelled = false;  // the scan file failed: every thread stops
  uint64_t progressDone = 0;
  uint64_t progressShown = 0;
  unsigned persistentInARow = 0;
  uint64_t guessAgainAt = 0;  // no chunk before this one is guessed
  ParallelScanStats stats;
  // The CRC-32 and length of each chunk's own output, and where the output
  // ended: offset after the last byte handed out, and whether it passed
  // where the serial run stops.
  std::vector<std::pair<uint32_t, uint64_t>> pieces;
  uint64_t outputEnd = 0;
  bool stopped = false;
  bool streamEnded = false;

  Shared(const ParallelScanRequest& r, platform::File& f) : request(r), member(r.member), scanFile(f) {
    member.checked = false;
  }
};

enum class Mode { Guessing, Knowing };

// One thread's chunk: the run decoding it and what the scan keeps about it.
// Output offsets are relative to the chunk's start.
struct Chunk final : RunObserver {
  Shared* shared = nullptr;
  Run run;
  uint64_t index = 0;
  uint64_t startBit = 0;
  uint64_t endBit = UINT64_MAX;  // the chunk ends at its first such boundary at or past this bit
  uint64_t startByte = 0;
  Mode mode = Mode::Knowing;
  bool begun = false;                // the run has its window
  int64_t shift = 0;                 // output offset of the chunk's start (Knowing)
  uint64_t startOutput = 0;          // the same, for a start handed over
  uint64_t stopOutput = UINT64_MAX;  // where the output stops, relative (Knowing)
  SeekPoint startState;              // handed over by the chunk before
  uint64_t reported = 0;             // compressed bytes told to the progress hook
  ChunkFigures figures;

  // Points whose next block has ended, and the newest, whose next block
  // has not. Positions relative, in uncompressedPos.
  PendingQueue points;
  SeekPoint current;
  bool currentSet = false;
  bool currentInfoDone = false;  // its seek info is made already, in currentInfo
  std::vector<uint8_t> currentInfo;
  uint64_t latestPoint = 0;  // position of the newest point taken
  bool anyPoint = false;
  uint64_t lastPushed = 0;
  bool sawBoundary = false;
  uint64_t firstBoundaryLoaded = 0;

  AccessLog log;
  // Decodes the start again once the window is known, up to where the
  // guess's output is right.
  Run again;

  // The end: the boundary that ends the chunk, or the run's own end.
  bool passedEnd = false;
  Handover endHandover;  // Guessing: what is known of it until the window is
  bool runEnded = false;
  ScanResult runResult = ScanResult::Done;
  bool streamEnded = false;
  bool stopped = false;  // the output passed where the serial run stops
  uint64_t ownEnd = 0;   // relative output offset of the end, once passed

  // The CRC-32 of the chunk's own output, bytes [0, crcDone); `flushed`
  // bytes are handed out so far.
  uint32_t crc = 0;
  uint64_t crcDone = 0;
  uint64_t flushed = 0;

  // Records for the scan file.
  std::vector<uint8_t> records;
  size_t nextDeliver = kWriteChunk;
  std::vector<uint8_t> info;
  uint64_t infoPosition = UINT64_MAX;

  ScanResult BlockEnded(Run& run, bool last) override;
  void WindowFull(Run& run) override;
  void CopiesFull(Run& run) override;
  void Flushed(const uint8_t* data, uint32_t n) override;
};

// --- Coordination ---------------------------------------------------------------

// The handover of chunk j once it is ready, or null when the scan failed or
// ended before it.
const Handover* WaitFor(Shared& sh, uint64_t j) {
  std::unique_lock<std::mutex> lock(sh.mutex);
  sh.changed.wait(lock, [&] { return sh.cancelled || j > sh.lastChunk || sh.handovers[j].ready; });
  if (sh.cancelled || j > sh.lastChunk) return nullptr;
  return &sh.handovers[j];
}

bool Ready(Shared& sh, uint64_t j) {
  std::lock_guard<std::mutex> lock(sh.mutex);
  return sh.cancelled || j > sh.lastChunk || sh.handovers[j].ready;
}

void Publish(Shared& sh, uint64_t k, Handover&& h) {
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    h.ready = true;
    if (h.last) sh.lastChunk = std::min(sh.lastChunk, k);
    sh.handovers[k] = std::move(h);
  }
  sh.changed.notify_all();
}

void Cancel(Shared& sh, int err) {
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    if (!sh.writeError) sh.writeError = err;
    sh.cancelled = true;
  }
  sh.changed.notify_all();
}

// Whether chunk k is of no use any more: the scan failed, or ended before it.
bool Abandoned(Shared& sh, uint64_t k) {
  std::lock_guard<std::mutex> lock(sh.mutex);
  return sh.cancelled || k > sh.lastChunk;
}

// Writes records; only the thread whose chunk is the head writes.
void WriteOut(Shared& sh, std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) {
    if (int err = platform::TryWrite(sh.scanFile, bytes.data(), bytes.size())) Cancel(sh, err);
  }
  bytes.clear();
}

// Hands the chunk's records on: written when its turn has come; else, at
// its end, parked for the chunk before to write, and before that kept
// until they pass kRecordCap, then written once the turn comes.
void Deliver(Shared& sh, Chunk& c, bool final) {
  std::unique_lock<std::mutex> lock(sh.mutex);
  if (sh.head != c.index) {
    if (final) {
      sh.parkedBytes += c.records.size();
      sh.parked[c.index] = std::move(c.records);
      c.records.clear();
      return;
    }
    if (c.records.size() <= kRecordCap) return;
    sh.changed.wait(lock, [&] { return sh.cancelled || sh.head == c.index || c.index > sh.lastChunk; });
    if (sh.head != c.index) return;
  }
  lock.unlock();
  WriteOut(sh, c.records);
  if (!final) return;
  lock.lock();
  sh.head++;
  for (auto it = sh.parked.find(sh.head); it != sh.parked.end(); it = sh.parked.find(sh.head)) {
    std::vector<uint8_t> bytes = std::move(it->second);
    sh.parked.erase(it);
    sh.parkedBytes -= bytes.size();
    lock.unlock();
    WriteOut(sh, bytes);
    lock.lock();
    sh.head++;
  }
  lock.unlock();
  sh.changed.notify_all();
}

void ReportProgress(Shared& sh, Chunk& c) {
  const uint64_t done = CompressedDone(c.run);
  const uint64_t mine = done > c.startByte ? done - c.startByte : 0;
  if (mine <= c.reported || !sh.request.progress.report) {
    c.reported = std::max(c.reported, mine);
    return;
  }
  std::lock_guard<std::mutex> lock(sh.mutex);
  sh.progressDone += mine - c.reported;
  c.reported = mine;
  const uint64_t shown = std::min(sh.progressDone, sh.compressedSize);
  if (shown > sh.progressShown) {
    sh.progressShown = shown;
    sh.request.progress.report(sh.request.progress.context, shown);
  }
}

// --- Points and records -------------------------------------------------------------

void AppendFromHistory(const void* context, int64_t from, uint32_t n, std::vector<uint8_t>& out) {
  const uint8_t* bytes = inflater::HistoryAt(static_cast<const Chunk*>(context)->run.engine, from);
  out.insert(out.end(), bytes, bytes + n);
}

void SetLogThreshold(Chunk& c) {
  inflater::EngineHooks& hooks = c.run.engine.hooks;
  if (!c.anyPoint) {
    hooks.copyBefore = 0;
  } else if (c.mode == Mode::Guessing) {
    // Where the newest point's window starts is not known yet.
    hooks.copyBefore = static_cast<int64_t>(c.latestPoint);
  } else {
    // As the serial recorder: only reads from before the newest point's window.
    const auto p = static_cast<int64_t>(c.latestPoint);
    hooks.copyBefore = p - ((p + c.shift) & kWindowMask);
  }
}

void MaybeDeliver(Chunk& c) {
  if (c.records.size() < c.nextDeliver) return;
  Deliver(*c.shared, c, false);
  c.nextDeliver = c.records.size() + kWriteChunk;
}

// Appends the record of point `r` (relative) with its seek info.
void WriteRecord(Chunk& c, SeekPoint r, const std::vector<uint8_t>& seekInfo) {
  const uint64_t position = r.uncompressedPos + static_cast<uint64_t>(c.shift);
  if (r.compressedPos == kHandedOverState) {
    r.compressedPos = c.startState.compressedPos;
    r.bitBuffer = c.startState.bitBuffer;
    r.bitCount = c.startState.bitCount;
  }
  r.windowPos = static_cast<uint16_t>(position & kWindowMask);
  r.uncompressedPos = position - r.windowPos;
  r.seekInfoSize = static_cast<uint32_t>(seekInfo.size());
  const size_t at = c.records.size();
  c.records.resize(at + scan_record::kSize);
  scan_record::Encode(r, c.records.data() + at);
  c.records.insert(c.records.end(), seekInfo.begin(), seekInfo.end());
  MaybeDeliver(c);
}

// The seek info of the point at relative `position`, from the log and the
// decoder's history, as the serial recorder makes it.
void MakeInfo(Chunk& c, uint64_t position, std::vector<uint8_t>& seekInfo) {
  const auto wp = static_cast<uint32_t>((position + static_cast<uint64_t>(c.shift)) & kWindowMask);
  InfoMap map;
  map.Mark(0, wp);
  MarkReads(c.log, position, wp, map);
  EmitSeekInfo(map, position, wp, {AppendFromHistory, &c}, seekInfo);
}

// Knowing: writes the points a window behind `end` (every point, at the
// end), and makes the newest point's seek info while its bytes are here.
void WriteDuePoints(Chunk& c, uint64_t end) {
  while (!QueueEmpty(c.points)) {
    const SeekPoint r = Front(c.points);
    if (r.uncompressedPos + kWindowSize > end) break;
    PopFront(c.points);
    if (r.uncompressedPos != c.infoPosition) {
      MakeInfo(c, r.uncompressedPos, c.info);
      c.infoPosition = r.uncompressedPos;
    }
    WriteRecord(c, r, c.info);
  }
  if (QueueEmpty(c.points) && c.currentSet && !c.currentInfoDone && c.current.uncompressedPos + kWindowSize <= end) {
    MakeInfo(c, c.current.uncompressedPos, c.currentInfo);
    c.currentInfoDone = true;
  }
}

// Forgets the logged copies that no point still needs.
void DropUnneeded(Chunk& c) {
  uint64_t oldest = inflater::OutputPosition(c.run.engine);
  if (!QueueEmpty(c.points))
    oldest = Front(c.points).uncompressedPos;
  else if (c.currentSet && !c.currentInfoDone)
    oldest = c.current.uncompressedPos;
  DropAccessesBefore(c.log, oldest);
}

// Whether the block at `bit` is one the next chunk's guess can find: a
// chunk ends only at such a boundary, so that a guess that is right is the
// chunk's true start.
bool StartsGuessableBlock(Shared& sh, uint64_t bit) {
  uint8_t header[kMaxHeaderBytes];
  const long got = platform::TryReadAt(*sh.request.member.file, sh.request.member.dataStart + bit / 8, header,
                                       sizeof header);
  if (got <= 0) return false;
  return inflater::FindDynamicBlock({header, static_cast<size_t>(got)}, bit % 8, bit % 8 + 1) == bit % 8;
}

// --- The observer -------------------------------------------------------------------

ScanResult Chunk::BlockEnded(Run& r, bool last) {
  inflater::Engine& e = r.engine;
  TakeEngineAccesses(log, e.hooks);
  const uint64_t position = inflater::OutputPosition(e);
  // Past where the serial run stops, or past the chunk's end: another's business.
  if (position >= stopOutput) stopped = true;
  if (passedEnd || stopped) return ScanResult::Done;
  if (currentSet) {
    // Its next block has ended.
    if (currentInfoDone)
      WriteRecord(*this, current, currentInfo);
    else
      Push(points, current);
    lastPushed = current.uncompressedPos;
    currentSet = false;
  }
  if (last) {
    streamEnded = true;
    return ScanResult::Done;
  }
  const inflater::BitState bits = inflater::CaptureBitState(e);
  SeekPoint p;
  p.compressedPos = bits.compressedPos;
  p.bitBuffer = bits.bitBuffer;
  p.bitCount = bits.bitCount;
  p.uncompressedPos = position;
  if (!sawBoundary) {
    sawBoundary = true;
    firstBoundaryLoaded = bits.compressedPos;
  }
  if (e.fillerBytes == 0 && p.BitOffset() >= endBit && StartsGuessableBlock(*shared, p.BitOffset())) {
    // The chunk's end, where the next one starts.
    passedEnd = true;
    ownEnd = position;
    endHandover = Handover{};
    endHandover.endBit = p.BitOffset();
    endHandover.state = p;
    endHandover.endOutput = position;
    if (mode == Mode::Knowing) {
      Handover& h = endHandover;
      h.endOutput = position + static_cast<uint64_t>(shift);
      h.state.windowPos = static_cast<uint16_t>(h.endOutput & kWindowMask);
      h.state.uncompressedPos = h.endOutput - h.state.windowPos;
      const uint8_t* w = inflater::HistoryAt(e, static_cast<int64_t>(position) - kWindowSize);
      h.window.assign(w, w + kWindowSize);
      Publish(*shared, index, std::move(h));
    }
    return ScanResult::Done;
  }
  current = p;
  currentSet = true;
  currentInfoDone = false;
  latestPoint = position;
  anyPoint = true;
  SetLogThreshold(*this);
  return ScanResult::Done;
}

void Chunk::WindowFull(Run& r) {
  TakeEngineAccesses(log, r.engine.hooks);
  const uint64_t end = r.engine.windowBase + kWindowSize;
  if (mode == Mode::Knowing) {
    WriteDuePoints(*this, std::min(end, stopOutput));
    DropUnneeded(*this);
  }
}

void Chunk::CopiesFull(Run& r) {
  TakeEngineAccesses(log, r.engine.hooks);
  MakeRoom(log);
  AttachAccessLog(log, r.engine.hooks);
}

// Takes the chunk's bytes [crcDone, crcDone + n) into its CRC-32, those
// past its end left to the next chunk.
void TakeCrc(Chunk& c, const uint8_t* data, uint64_t n) {
  const uint64_t limit = c.passedEnd ? c.ownEnd : UINT64_MAX;
  const uint64_t take = c.crcDone >= limit ? 0 : std::min(n, limit - c.crcDone);
  if (take) c.crc = archive::Crc32(c.crc, data, take);
  c.crcDone += n;
}

// Output decoded while guessing is right only once the window is taken:
// its CRC-32 is taken then, from the history.
void Chunk::Flushed(const uint8_t* data, uint32_t n) {
  flushed += n;
  if (mode == Mode::Knowing && crcDone + n == flushed) TakeCrc(*this, data, n);
}

// Takes the history's bytes up to `end` (relative) into the CRC-32.
void CrcFromHistory(Chunk& c, uint64_t end) {
  if (end > c.crcDone)
    TakeCrc(c, inflater::HistoryAt(c.run.engine, static_cast<int64_t>(c.crcDone)), end - c.crcDone);
}

// --- A chunk's life ----------------------------------------------------------------------

void Reset(Chunk& c, uint64_t k) {
  Shared& sh = *c.shared;
  c.index = k;
  c.endBit = k + 1 < sh.chunkCount ? 8 * (k + 1) * sh.chunkSize : UINT64_MAX;
  c.begun = false;
  ClearQueue(c.points);
  c.points.directory = sh.spillDirectory;
  c.currentSet = c.currentInfoDone = false;
  c.anyPoint = false;
  c.latestPoint = c.lastPushed = 0;
  c.sawBoundary = false;
  ClearAccessLog(c.log);
  c.passedEnd = false;
  c.runEnded = false;
  c.runResult = ScanResult::Done;
  c.streamEnded = c.stopped = false;
  c.ownEnd = 0;
  c.crc = 0;
  c.crcDone = c.flushed = 0;
  c.records.clear();
  c.nextDeliver = kWriteChunk;
  c.infoPosition = UINT64_MAX;
}

// Begins the chunk's run at `start`, relative output offset 0.
void Begin(Chunk& c, const StartPoint& start, Mode mode) {
  Shared& sh = *c.shared;
  c.mode = mode;
  c.startByte = start.point.compressedPos;
  c.run.engine.historyWindows = kHistoryWindows;
  const ScanResult r = BeginRun(c.run, sh.member, start);
  c.begun = r == ScanResult::Done;
  if (!c.begun) {
    c.runEnded = true;
    c.runResult = r;
    return;
  }
  // A run from a seek point counts its look-ahead from there; this one
  // must run dry where the serial run does. Its copies may read the window
  // before its start, but not before the member's.
  if (c.index > 0) {
    inflater::LimitInputAsFromStart(c.run.engine);
    c.run.engine.windowBefore = static_cast<uint32_t>(
        mode == Mode::Guessing ? kWindowSize : std::min<uint64_t>(kWindowSize, c.startOutput));
  }
  Watch(c.run, c);
  AttachAccessLog(c.log, c.run.engine.hooks);
  SetLogThreshold(c);
}

void SetStartPoint(Chunk& c) {
  c.current = SeekPoint{};
  c.current.compressedPos = kHandedOverState;
  c.currentSet = true;
  c.currentInfoDone = false;
  c.latestPoint = 0;
  c.anyPoint = true;
}

// Starts where the chunk before ended, knowing everything.
void StartAfter(Chunk& c, const Handover& h) {
  Reset(c, c.index);
  c.startBit = h.endBit;
  c.startState = h.state;
  c.shift = static_cast<int64_t>(h.endOutput);
  c.startOutput = h.endOutput;
  c.stopOutput = c.shared->stopAt - h.endOutput;
  SetStartPoint(c);
  StartPoint start;
  start.point = h.state;
  start.point.uncompressedPos = 0;
  start.point.windowPos = 0;
  start.windowImage = h.window.data();
  Begin(c, start, Mode::Knowing);
}

// Starts at bit `bit`, a guess, not knowing the window.
void StartGuessing(Chunk& c, uint64_t bit, uint8_t byte) {
  c.startBit = bit;
  c.shift = 0;
  c.stopOutput = UINT64_MAX;
  SetStartPoint(c);
  StartPoint start;
  start.point.compressedPos = (bit + 7) / 8;
  start.point.bitCount = static_cast<uint8_t>((8 - bit % 8) % 8);
  start.point.bitBuffer = static_cast<uint32_t>(byte >> (bit % 8));
  Begin(c, start, Mode::Guessing);
  c.figures.guessed = true;
}

// A guess at where the chunk's first block starts: the first dynamic
// block header at or past its first byte, before the next chunk's.
bool FindStart(Chunk& c, uint64_t& bit, uint8_t& byte) {
  Shared& sh = *c.shared;
  const uint64_t from = c.index * sh.chunkSize;
  const uint64_t to = std::min((c.index + 1) * sh.chunkSize, sh.compressedSize - kEndMargin);
  std::vector<uint8_t> buffer(std::min(kFinderPiece, to - from) + kMaxHeaderBytes);
  for (uint64_t at = from; at < to; at += kFinderPiece) {
    const uint64_t span = std::min(kFinderPiece, to - at);
    const long got = platform::TryReadAt(*sh.request.member.file, sh.request.member.dataStart + at, buffer.data(),
                                         static_cast<size_t>(span + kMaxHeaderBytes));
    if (got <= 0) return false;
    const uint64_t b = inflater::FindDynamicBlock({buffer.data(), static_cast<size_t>(got)}, 0, 8 * span);
    if (b != inflater::kNoBlock) {
      bit = 8 * at + b;
      byte = buffer[b / 8];
      return true;
    }
  }
  return false;
}

// Decodes the chunk's start again with the window handed over, and puts
// the bytes in place of the guess's, a window at a time up to the first
// window the guess got right (from there on everything is right: a copy
// reaches back one window at most), or up to `end`. False when no window
// was right.
bool Redecode(Chunk& c, const Handover& h, uint64_t end) {
  inflater::Engine& e = c.run.engine;
  uint8_t* const at0 = e.Window - e.windowBase;  // the history from before the start on
  std::memcpy(at0 - kWindowSize, h.window.data(), kWindowSize);
  StartPoint start;
  start.point = h.state;
  start.point.uncompressedPos = 0;
  start.point.windowPos = 0;
  start.windowImage = h.window.data();
  if (BeginRun(c.again, c.shared->member, start) != ScanResult::Done) return false;
  inflater::LimitInputAsFromStart(c.again.engine);
  c.again.engine.windowBefore = kWindowSize;
  bool right = false;
  for (uint64_t at = 0; at < end; at += kWindowSize) {
    const uint64_t n = std::min<uint64_t>(kWindowSize, end - at);
    // Up to the flush of this window, which leaves it in the history; a
    // run that ended holds its last bytes there too.
    Decode(c.again, CopyRange(at + kWindowSize, {}));
    if (inflater::OutputPosition(c.again.engine) < at + n) break;
    const uint8_t* bytes = inflater::HistoryAt(c.again.engine, static_cast<int64_t>(at));
    if (n == kWindowSize && std::memcmp(at0 + at, bytes, n) == 0) {
      right = true;
      break;
    }
    std::memcpy(at0 + at, bytes, n);
  }
  EndRun(c.again);
  return right;
}

// Counts chunks whose guess gave nothing, and stops guessing for a while
// after a few in a row.
void NotePersistence(Shared& sh, uint64_t k, bool persistent) {
  std::lock_guard<std::mutex> lock(sh.mutex);
  sh.persistentInARow = persistent ? sh.persistentInARow + 1 : 0;
  if (sh.persistentInARow >= kPersistentInARow) {
    sh.guessAgainAt = std::max(sh.guessAgainAt, k + 1 + kGuessPause);
    sh.persistentInARow = 0;
  }
}

bool MayGuess(Shared& sh, uint64_t k) {
  std::lock_guard<std::mutex> lock(sh.mutex);
  return k >= sh.guessAgainAt;
}

// Takes the window handed over: checks the guess, makes the guess's output
// right, hands over this chunk's end if it is passed, gives the points
// found so far their records, and goes on knowing everything. False: the
// guess was wrong, or the run went where this cannot follow; the chunk is
// decoded again.
bool TakeWindow(Chunk& c, const Handover& h) {
  Shared& sh = *c.shared;
  inflater::Engine& e = c.run.engine;
  const Clock::time_point t0 = Clock::now();
  if (!c.begun || h.endBit != c.startBit) return false;
  // A guess lets its copies read a whole window before its start; this
  // chunk starts closer to the member's.
  if (h.endOutput < kWindowSize) return false;
  // The reader's state before the start could have reached further than
  // where the first boundary's is (engine.h): then trust nothing.
  if (c.sawBoundary && c.firstBoundaryLoaded < h.state.compressedPos) return false;
  const uint64_t position = inflater::OutputPosition(e);
  const uint64_t stop = sh.stopAt - h.endOutput;
  if (position >= stop) return false;

  c.startState = h.state;
  c.shift = static_cast<int64_t>(h.endOutput);
  c.stopOutput = stop;
  const bool right = Redecode(c, h, position);
  NotePersistence(sh, c.index, !right && position >= kPersistentOutput);
  if (c.passedEnd) {
    Handover end = std::move(c.endHandover);
    const uint64_t endRel = end.endOutput;
    end.endOutput = endRel + h.endOutput;
    end.state.windowPos = static_cast<uint16_t>(end.endOutput & kWindowMask);
    end.state.uncompressedPos = end.endOutput - end.state.windowPos;
    const uint8_t* w = inflater::HistoryAt(e, static_cast<int64_t>(endRel) - kWindowSize);
    end.window.assign(w, w + kWindowSize);
    Publish(sh, c.index, std::move(end));
  }
  c.figures.inOrderSeconds += Since(t0);

  c.mode = Mode::Knowing;
  CrcFromHistory(c, c.flushed);
  SetLogThreshold(c);
  TakeEngineAccesses(c.log, e.hooks);
  WriteDuePoints(c, std::min(position, stop));
  DropUnneeded(c);
  c.figures.catchUpSeconds += Since(t0);
  return true;
}

// Nothing is left to decode: the run ended, the output passed where the
// serial run stops, or the chunk's end is passed and its points are a
// window behind.
bool Complete(Chunk& c) {
  if (c.runEnded || c.stopped) return true;
  if (!c.passedEnd || c.currentSet) return false;
  return QueueEmpty(c.points) || c.lastPushed + kWindowSize <= inflater::OutputPosition(c.run.engine);
}

// How far the next slice decodes: a slice, or just what is still needed.
// A guessing run stops before its history would move on.
uint64_t SliceEnd(Chunk& c) {
  const uint64_t next = NextOutputOffset(c.run);
  uint64_t target = next + kSlice;
  if (c.passedEnd) target = std::min(target, RoundUpToWindow(c.lastPushed + kWindowSize));
  if (c.stopOutput != UINT64_MAX) target = std::min(target, RoundUpToWindow(c.stopOutput));
  if (c.mode == Mode::Guessing) {
    const uint64_t solo = c.shared->request.soloOutput;
    if (solo > next) target = std::min(target, RoundUpToWindow(solo));
    target = std::min(target, inflater::HistoryEnd(c.run.engine));
  }
  return std::max(target, next + kWindowSize);
}

// Whether a guessing run must take its window before it decodes more.
bool MustKnow(Chunk& c) {
  if (c.runEnded || Complete(c)) return true;
  const uint64_t position = inflater::OutputPosition(c.run.engine);
  if (position >= inflater::HistoryEnd(c.run.engine)) return true;
  return position >= c.shared->request.soloOutput && Ready(*c.shared, c.index - 1);
}

// After the run: the points still waiting get their seek infos from what
// was logged, as the serial recorder gives them at its end; the chunk the
// scan ends in says so.
void Finish(Chunk& c) {
  Shared& sh = *c.shared;
  inflater::Engine& e = c.run.engine;
  TakeEngineAccesses(c.log, e.hooks);
  if (c.stopped) {
    // Copies the serial run never reached.
    while (c.log.tail > c.log.head && c.log.ranges[c.log.tail - 1].target >= c.stopOutput) c.log.tail--;
  }
  if (c.passedEnd) {
    // Its end's window may not be handed out yet.
    CrcFromHistory(c, c.ownEnd);
    std::lock_guard<std::mutex> lock(sh.mutex);
    sh.pieces[c.index] = {c.crc, c.ownEnd};
  } else {
    // The newest point's next block never ended, unless the stream did.
    c.currentSet = false;
    Handover h;
    h.last = true;
    {
      std::lock_guard<std::mutex> lock(sh.mutex);
      sh.result = c.stopped || c.streamEnded ? ScanResult::Done : c.runResult;
      sh.pieces[c.index] = {c.crc, c.flushed};
      sh.outputEnd = static_cast<uint64_t>(c.shift) + c.flushed;
      sh.stopped = c.stopped;
      sh.streamEnded = c.streamEnded && !c.stopped;
    }
    Publish(sh, c.index, std::move(h));
  }
  WriteDuePoints(c, UINT64_MAX);
  if (c.points.error) Cancel(sh, c.points.error);
  Deliver(sh, c, true);
}

// Scans chunk k.
void ScanChunk(Chunk& c, uint64_t k) {
  Shared& sh = *c.shared;
  const Clock::time_point t0 = Clock::now();
  double waited = 0;
  Reset(c, k);
  c.figures = {};
  if (k == 0) {
    c.startBit = 0;
    c.shift = 0;
    c.stopOutput = sh.stopAt;
    Begin(c, StartPoint{}, Mode::Knowing);
  } else {
    uint64_t bit = 0;
    uint8_t byte = 0;
    if ((sh.request.soloOutput == 0 && Ready(sh, k - 1)) || !MayGuess(sh, k) || !FindStart(c, bit, byte)) {
      const Clock::time_point w0 = Clock::now();
      const Handover* h = WaitFor(sh, k - 1);
      waited += Since(w0);
      if (!h || h->last) return;
      StartAfter(c, *h);
    } else {
      StartGuessing(c, bit, byte);
    }
  }

  for (;;) {
    if (!c.runEnded && !Complete(c)) {
      const ScanResult r = Decode(c.run, CopyRange(SliceEnd(c), {}));
      if (c.run.ended) {
        c.runEnded = true;
        c.runResult = r;
      }
      ReportProgress(sh, c);
    }
    if (Abandoned(sh, k)) break;
    if (c.mode == Mode::Guessing) {
      if (!MustKnow(c)) continue;
      c.figures.guessedOutput = inflater::OutputPosition(c.run.engine);
      const Clock::time_point w0 = Clock::now();
      const Handover* h = WaitFor(sh, k - 1);
      waited += Since(w0);
      if (!h || h->last) break;
      if (!TakeWindow(c, *h)) {
        c.figures.wrongGuess = true;
        StartAfter(c, *h);
      }
      continue;
    }
    if (inflater::OutputPosition(c.run.engine) >= c.stopOutput) c.stopped = true;
    if (Complete(c)) {
      Finish(c);
      break;
    }
  }
  EndRun(c.run);
  c.figures.seconds = Since(t0) - waited;
  c.figures.waitSeconds = waited;
  std::lock_guard<std::mutex> lock(sh.mutex);
  // Its window was for this chunk only.
  if (k > 0) sh.handovers[k - 1].window = {};
  if (sh.request.stats) sh.stats.chunks.push_back(c.figures);
}

void Work(Shared& sh) {
  Chunk c;
  c.shared = &sh;
  for (;;) {
    uint64_t k;
    {
      std::unique_lock<std::mutex> lock(sh.mutex);
      sh.changed.wait(lock, [&] {
        return sh.cancelled || sh.next > sh.lastChunk || (sh.next < sh.head + sh.ahead && sh.parkedBytes <= kParkedCap);
      });
      if (sh.cancelled || sh.next > sh.lastChunk) return;
      k = sh.next++;
    }
    try {
      ScanChunk(c, k);
    } catch (const std::bad_alloc&) {
      // The scan file cannot be finished: it goes, as after a failed write.
      Cancel(sh, ENOMEM);
      return;
    }
  }
}

// Where a file's name puts it: "." for a bare name.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Progress from a scan done again: never below what was shown.
struct MonotonicProgress {
  ProgressHook hook;
  uint64_t shown;
  static void Report(void* context, uint64_t done) {
    auto& p = *static_cast<MonotonicProgress*>(context);
    if (done <= p.shown) return;
    p.shown = done;
    p.hook.report(p.hook.context, done);
  }
};

}  // namespace

bool WorthScanningInParallel(uint64_t compressedSize, unsigned threads) {
  return threads > 1 && compressedSize >= kMinParallelSize;
}

ScanResult ScanMemberParallel(Scanner& s, const ParallelScanRequest& request) {
  const MemberData& m = request.member;
  const uint64_t chunkSize = std::max<uint64_t>(request.chunkSize, 1);
  const bool deflated = m.method < 32 && ((SupportedMethods() >> m.method) & 1);
  if (!deflated || m.compressedSize >= kMaxParallelSize || request.declaredSize >= kMaxParallelSize ||
      m.compressedSize < chunkSize + kEndMargin) {
    // Nothing to share out: the serial scan, which is the same.
    return ScanMember(s, {.member = m,
                          .output = CountOnly(request.declaredSize),
                          .scanFileName = request.scanFileName,
                          .progress = request.progress});
  }

  // The scan file, as the recorder makes it.
  Recorder& rec = s.recorder;
  s.Recording = true;
  rec.SeekPointPending = false;
  rec.ScanFileName = request.scanFileName;
  rec.error = {};
  platform::TryClose(rec.scanFile);
  if (rec.ScanFileName.size() > kMaxScanFileName) {
    rec.error = platform::SystemError(platform::Status::ScanFile, rec.ScanFileName, ENAMETOOLONG);
    return ScanResult::ScanFileError;
  }
  if (int err = platform::TryCreatePrivate(rec.scanFile, rec.ScanFileName)) {
    rec.error = platform::SystemError(platform::Status::ScanFile, rec.ScanFileName, err);
    return ScanResult::ScanFileError;
  }

  Shared sh(request, rec.scanFile);
  sh.compressedSize = m.compressedSize;
  sh.chunkSize = chunkSize;
  sh.chunkCount = (m.compressedSize - kEndMargin + chunkSize - 1) / chunkSize;
  sh.lastChunk = sh.chunkCount - 1;
  sh.handovers.resize(sh.chunkCount);
  sh.pieces.resize(sh.chunkCount);
  // A count-only output stops at the flush of the window that passes twice
  // the declared size; a checked run fails past the archive's size, and
  // output past it is of no use here.
  sh.stopAt = (2 * request.declaredSize / kWindowSize + 1) * kWindowSize;
  if (m.checked) sh.stopAt = std::min(sh.stopAt, (m.uncompressedSize / kWindowSize + 1) * kWindowSize);
  sh.spillDirectory = DirectoryOf(rec.ScanFileName);
  const unsigned threads = std::max(1u, request.threads);
  sh.ahead = threads + 1;
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads; i++) helpers.emplace_back([&sh] { Work(sh); });
  Work(sh);
  for (std::thread& t : helpers) t.join();
  if (request.stats) *request.stats = std::move(sh.stats);

  if (sh.writeError) {
    // A scan file that could not be written whole is of no use.
    rec.error = platform::SystemError(platform::Status::ScanFile, rec.ScanFileName, sh.writeError);
    platform::TryDelete(rec.ScanFileName);
    platform::TryClose(rec.scanFile);
    return ScanResult::ScanFileError;
  }
  if (!m.checked) return sh.result;
  if (sh.stopped || sh.outputEnd > m.uncompressedSize) {
    // The serial run fails at the first block's end past the archive's
    // size, with the records up to there: it says which, on damaged data.
    platform::TryClose(rec.scanFile);
    platform::TryDelete(rec.ScanFileName);
    ScanRequest serial{.member = m, .output = CountOnly(request.declaredSize), .scanFileName = request.scanFileName};
    MonotonicProgress shown{request.progress, sh.progressShown};
    if (request.progress.report) serial.progress = {MonotonicProgress::Report, &shown};
    return ScanMember(s, serial);
  }
  // The member's CRC-32 from its chunks', as the serial run checks it.
  WholeCheck& c = s.run.check;
  c = {.checked = true, .size = m.uncompressedSize, .expected = m.crc, .whole = true, .crc = 0, .count = 0};
  for (uint64_t k = 0; k <= sh.lastChunk && k < sh.chunkCount; k++) {
    c.crc = static_cast<uint32_t>(crc32_combine64(c.crc, sh.pieces[k].first, static_cast<z_off64_t>(sh.pieces[k].second)));
    c.count += sh.pieces[k].second;
  }
  if (sh.result != ScanResult::Done || !sh.streamEnded) return sh.result;
  if (c.count != c.size) return ScanResult::SizeMismatch;
  if (c.crc != c.expected) return ScanResult::CrcMismatch;
  return ScanResult::Done;
}

}  // namespace seek
