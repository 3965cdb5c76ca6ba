// The member scan: decodes a member block by block and records a seek point
// at every block boundary (the start of the stream and the end of its final
// block excepted) in the scan file, each with its seek info. The same entry
// resumes a member at a seek point and copies out a range of it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "inflate/engine.h"
#include "platform/files.h"
#include "seek/access_log.h"
#include "seek/record.h"

namespace seek {

using inflater::Code;
using inflater::Result;
using inflater::ResultText;

// The compressed data of one member of an open archive.
struct MemberData {
  const platform::File* file = nullptr;
  uint64_t dataStart = 0;  // archive offset of the first compressed byte
  uint32_t compressedSize = 0;
  uint32_t method = 0;
};

// Where a run starts: the member's start (all zero), or a seek point with
// its seek info. `windowImage`, when given, is the window (32768 bytes,
// window offsets) that the seek info is laid over; otherwise the window
// starts cleared.
struct StartPoint {
  SeekRecord record;
  std::span<const uint8_t> seekInfo;
  const uint8_t* windowImage = nullptr;
};

// Where decoded bytes go.
struct Output {
  uint64_t rangeStart = 0;
  uint64_t rangeLength = 0;
  uint8_t* dest = nullptr;
  bool stopAtEnd = false;
  void (*observer)(void* context, const uint8_t* data, uint32_t n) = nullptr;
  void* observerContext = nullptr;

  // Counts only. A member that decodes to more than twice its declared size
  // is stopped there.
  static Output Count(uint32_t declaredSize);
  // Copies output offsets [start, start + dest.size()) into dest and stops
  // as soon as they are all there (at once for an empty range).
  static Output CopyRange(uint64_t start, std::span<uint8_t> dest);
  // Hands every byte to `observer`, in order; stopped like Count.
  static Output Observe(uint32_t declaredSize, void (*observer)(void*, const uint8_t*, uint32_t), void* context);
};

// Called after every full window of a long run with the compressed bytes
// taken in so far.
struct ProgressHook {
  void (*report)(void* context, uint64_t compressedDone) = nullptr;
  void* context = nullptr;
};

struct ScanRequest {
  MemberData member = {};
  StartPoint start = {};
  Output output = {};
  // When set, seek points are recorded into this file (created anew; a
  // leftover of our own that no one holds is reused). The records stay in
  // the open file after its name is gone, until the scanner scans again.
  std::string scanFileName = {};
  ProgressHook progress = {};
};

struct Scanner;

// Called between two blocks of a run that records nothing, where the
// engine's state is exactly that of a seek point: BoundaryRecord and
// CopyWindowImage can take it there.
struct BoundaryHook {
  void (*atBoundary)(void* context, const Scanner& s) = nullptr;
  void* context = nullptr;
};

// Points whose next block has ended and whose seek info is not built yet,
// oldest first. A member can hold any number of them inside one window
// (blocks that decode to little or nothing), so past `memoryLimit` records
// the middle of the queue waits in a nameless file in `directory`.
struct PendingQueue {
  std::deque<SeekRecord> head;  // the oldest, in memory
  platform::File spill;         // then the records at [spillRead, spillEnd) of this file
  uint64_t spillRead = 0;
  uint64_t spillEnd = 0;
  std::vector<SeekRecord> tail;  // then the newest, gathered for the file
  size_t memoryLimit = 1 << 16;
  std::string directory;
  int error = 0;  // errno of a failed spill
};

// The scanner's state: the engine, the access log and the points whose
// records are not written yet. One run at a time; reusable.
struct Scanner {
  inflater::Engine engine;
  bool Recording = false;
  std::string ScanFileName;
  bool SeekPointPending = false;  // `current` waits for its next block to end
  platform::File scanFile;        // open and locked from the scan until the scanner scans again
  int scanError = 0;              // errno of a failed scan file operation
  bool ended = true;              // the run reached its final block, or failed

  AccessLog log;
  SeekRecord current;
  bool currentInfoDone = false;
  PendingQueue waiting;
  // The seek info built last, kept for the next point at the same position.
  std::vector<uint8_t> info;
  uint64_t infoPosition = UINT64_MAX;
  std::vector<uint8_t> pendingWrites;  // records not yet written to the scan file
  ProgressHook progress;
  BoundaryHook boundary;  // kept across runs
  Output output;
};

// The longest scan file name: a longer one is refused, never cut.
constexpr size_t kMaxScanFileName = 255;

uint32_t SupportedMethods();

// Decodes a member from `request.start` into `request.output`, recording
// seek points when a scan file is named. Done also when the output stopped
// the run.
Result ScanMember(Scanner& s, const ScanRequest& request);

// The pieces of ScanMember, for a reader that goes on where it stopped:
// BeginRun sets the engine up at a start point, RunDecoder decodes into an
// output until the output has what it asked for or the stream ends (call it
// again with the next output to go on), EndRun releases the window.
Result BeginRun(Scanner& s, const MemberData& member, const StartPoint& start);
Result RunDecoder(Scanner& s, const Output& output);
void EndRun(Scanner& s);

// Bytes the output of the last RunDecoder copied.
uint64_t BytesCopied(const Scanner& s);
// Output offset of the first byte the run's next flush hands out (the
// window's bytes below the write position come first); once the run has
// ended, the end of its output. Bytes a flush handed out stay readable in
// the engine's history (inflater::HistoryAt) for a window after it.
uint64_t NextOutputOffset(const Scanner& s);

// Where a run stands at a BoundaryHook call, as a record without seek info.
// False when the output before the window no longer fits the record's 32
// bits.
bool BoundaryRecord(const Scanner& s, SeekRecord& record);
// The window there, by window offset, as StartPoint::windowImage takes it.
void CopyWindowImage(const Scanner& s, std::span<uint8_t, inflater::kWindowSize> image);

// Resumes the member at `start` and copies output offsets [from, from +
// dest.size()) into `dest`; `copied` tells how many arrived (fewer when the
// member ends first).
Result ResumeAt(Scanner& s, const MemberData& member, const StartPoint& start, uint64_t from, std::span<uint8_t> dest,
                uint64_t& copied);

// Lays the runs of a seek info into the window of a run that resumes at
// window position `windowPos`. False, with nothing laid, for a seek info
// that is not a well-formed run list.
bool LoadSeekInfo(inflater::Engine& e, std::span<const uint8_t> info, uint16_t windowPos);

}  // namespace seek
