// A decoding run: the inflate engine set up at a start point (a member's
// start, or a seek point with its seek info), decoding into one output and
// telling its observers what they watch for. The scan is a run with the
// recorder watching it; the reader is a run that goes on where its last read
// stopped; verify is a run whose observer compares bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "archive/archive.h"
#include "inflate/engine.h"
#include "seek/record.h"

namespace seek {

using archive::MemberData;
using inflater::kWindowSize;

// Compressed bytes a run takes in at a time: a run that must reach a
// compressed offset reads up to this much past it.
inline constexpr uint32_t kInputPiece = inflater::kReadSize;

// What a run ends with: the engine's results, and the scan's own. The
// numbers are shown by omztool and some have long been known by number, so
// they never change.
enum class ScanResult : int32_t {
  Done = 0,             // the final block was decoded, or the output had all it asked for
  InputExhausted = -2,  // the compressed data ends before the stream does
  InvalidData = -3,
  FixedTableNoMemory = 3,
  WindowNoMemory = -4,
  MethodNotSupported = -5,
  ScanFileError = -6,   // the scan file could not be created or written
  OutputTooLarge = -7,  // the output passes what a seek point can hold (256 TiB)
  CrcMismatch = -8,     // every byte decoded, and their CRC-32 is not the archive's
  SizeMismatch = -9,    // the data decodes to more, or fewer, bytes than the archive says
};

inline int32_t Code(ScanResult r) { return static_cast<int32_t>(r); }
const char* ResultText(ScanResult r);

// Where decoded bytes go: every byte is counted, and those in [RangeStart,
// RangeStart + RangeLength) are copied to RangeDest when there is one.
using Output = inflater::OutputSink;

// Counts only. A member that decodes to more than twice its declared size is
// stopped there.
Output CountOnly(uint64_t declaredSize);
// Copies output offsets [start, start + dest.size()) into dest and stops as
// soon as they are all there (at once for an empty range).
Output CopyRange(uint64_t start, std::span<uint8_t> dest);

// Where a run starts: the member's start (all zero), or a seek point with
// its seek info. `windowImage`, when given, is the window (kWindowSize
// bytes, by window offset) that the seek info is laid over; otherwise the
// window starts cleared. A back-reference may reach no further back than
// the first byte the seek info and the image hold, nor before the member.
struct StartPoint {
  SeekPoint point;
  std::span<const uint8_t> seekInfo;
  const uint8_t* windowImage = nullptr;
  // The CRC-32 of the output before the point's window (its uncompressedPos
  // bytes), when a run from the member's start knew it there: the run then
  // checks the member whole, as one from the start does.
  bool crcKnown = false;
  uint32_t crcBefore = 0;
};

// Called after every full window of a run with the compressed bytes taken
// in so far.
struct ProgressHook {
  void (*report)(void* context, uint64_t compressedDone) = nullptr;
  void* context = nullptr;
};

struct Run;

// What watches a run. Each call comes from inside Decode.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // A block has ended (`last`: the final one). Until the next block starts,
  // the run stands exactly where a seek point can be taken (PointHere,
  // CopyWindowImage). A result other than Done ends the run with it.
  virtual ScanResult BlockEnded(Run& run, bool last);
  // The window is full and about to move on; what it and the window before
  // it hold can still be read (DecodedAt).
  virtual void WindowFull(Run& run);
  // The room the engine was given for back-references it records is used
  // up (see inflater::EngineHooks).
  virtual void CopiesFull(Run& run);
  // Bytes handed out by a flush, in order, every byte of the run once.
  virtual void Flushed(const uint8_t* data, uint32_t n);
};

// At most this many observers watch one run.
constexpr size_t kMaxObservers = 4;

// What a run knows of the member's bytes as a whole, when the archive's
// size and CRC-32 are given. While it accounts for every byte from the
// member's start (it began there, or at a point whose CRC-32 before it was
// known), it keeps their CRC-32; at the final block's end it compares it,
// and the count, with the archive's. Any run fails once its output passes
// the archive's size.
struct WholeCheck {
  bool checked = false;  // the member's size and CRC-32 are given
  uint64_t size = 0;
  uint32_t expected = 0;
  bool whole = false;    // `crc` covers the output from the member's start to `count`
  uint32_t crc = 0;
  uint64_t count = 0;    // output offset after the last byte handed out
};

// The run's state. One run at a time; reusable.
struct Run {
  inflater::Engine engine;
  bool ended = true;  // the run reached its final block, or failed, or was never begun
  RunObserver* observers[kMaxObservers] = {};
  size_t observerCount = 0;
  ProgressHook progress;
  WholeCheck check;
};

uint32_t SupportedMethods();

// Sets the engine up at a start point; the run's observers are dropped.
ScanResult BeginRun(Run& run, const MemberData& member, const StartPoint& start);
// Adds an observer until EndRun; false when there are too many.
bool Watch(Run& run, RunObserver& observer);
// Decodes into `output` until it has what it asked for or the stream ends.
// Call again with the next output to go on where the last call stopped.
ScanResult Decode(Run& run, const Output& output);
// Releases the window; the engine stays for the next run.
void EndRun(Run& run);

// Bytes the output of the last Decode copied.
uint64_t BytesCopied(const Run& run);
// Output offset of the first byte the run's next flush hands out (the
// window's bytes below the write position come first); once the run has
// ended, the end of its output.
uint64_t NextOutputOffset(const Run& run);
// Decoded bytes behind the run's position, from output offset `from` on:
// they stay readable while they lie no more than a window and a half behind
// the write position (a window's bytes for a window after it was handed
// out). Before the member's start lies the cleared window.
const uint8_t* DecodedAt(const Run& run, int64_t from);
// Compressed bytes taken in so far.
uint64_t CompressedDone(const Run& run);

// Whether the run still accounts for every byte from the member's start,
// and the CRC-32 of the bytes handed out so far (output offsets below
// NextOutputOffset). Inside BlockEnded, the CRC-32 of the output before the
// window is what StartPoint::crcBefore takes.
bool CrcKnown(const Run& run);
uint32_t CrcSoFar(const Run& run);

// Why a run ended with CrcMismatch or SizeMismatch, in words with the
// numbers: "CRC-32 1234abcd where the archive says 89abcdef".
std::string DamageText(const Run& run, ScanResult result);

// Where a run stands inside BlockEnded, as a seek point without seek info.
// False past what a seek point can hold (positions of 48 bits).
bool PointHere(const Run& run, SeekPoint& point);
// The window there, by window offset, as StartPoint::windowImage takes it.
void CopyWindowImage(const Run& run, std::span<uint8_t, kWindowSize> image);

// Resumes the member at `start` and copies output offsets [from, from +
// dest.size()) into `dest`; `copied` tells how many arrived (fewer when the
// member ends first).
ScanResult ResumeAt(Run& run, const MemberData& member, const StartPoint& start, uint64_t from,
                    std::span<uint8_t> dest, uint64_t& copied);

}  // namespace seek
