// The inflate engine: one deflate decoding run at a time, block by block,
// into a 32 KiB sliding window that is flushed whole to a counting sink.
//
// Bit reader. The stream is served least significant bit first. Internally
// the engine keeps a 64-bit buffer (`bitbuf`, `bitsleft` valid bits) filled
// several bytes at a time. What it reports at a block boundary, though, is
// the state of a reader that moves one byte at a time into a 32-bit buffer
// and only when a request needs more bits than it holds, its requests being
// the walk of its own lookup tables (roots of 9 literal/length, 6 distance
// and 7 code-length bits, 7 and 5 for the fixed codes, each clamped to the
// code's shortest and longest length). That reader's state follows from two
// numbers: the bits consumed so far (C) and the highest bit any request has
// asked for (H = C + `slack`): it has loaded ceil(H / 8) bytes, and holds
// the bits from C up to there. Exhaustion is judged on that reader too: it
// runs dry once it needs a byte beyond the data the input may deliver.
//
// Headers and stored blocks track `slack` request by request. The codes of
// a Huffman block are decoded by a fast loop that does not: when the block
// ends, H follows from where its end-of-block code starts (bit b), the
// code's length and the reader's literal/length root width: H = b +
// max(root, length) (the reader's tables end a level exactly where the
// end-of-block code ends), or what the header asked for, if more. That
// holds when no request of an earlier symbol reached further, which a
// literal/length root of at least 6 bits guarantees: a literal/length walk
// reaches at most root - 1 bits past its code's end, a distance or
// code-length walk at most 6 (their roots are at most 6 and 7 bits; a
// sub-level is never wider than the root nor reaches past the longest code).
// A block with a narrower root, and the symbols near the end of the data,
// where exhaustion must be judged request by request, are decoded by the
// exact loop, which walks the reader's own tables (tables.h) and tracks
// every request. The fast loop hands over to it at a symbol's start with at
// least 8 bits of data left, so no earlier request can have run dry, and
// the exact loop's first request, the literal/length root, fixes H again.
//
// Window. The window is one 32 KiB slice of a history buffer of 16 windows
// (or more, for a run that wants its output kept longer); the two windows
// before it are always in the history too, so that a
// back-reference reads straight behind the write position, and the seek
// recorder can look up any window offset as it stood up to a window and a
// half ago. When the window reaches the history's end, the two windows
// before it move to the front, so that copy is paid rarely.
//
// Pausing. When the output has what it asked for, the run stops at the
// window flush that completed it, wherever that falls in a block (even in
// the middle of a match); `block` keeps what is needed to go on from there.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inflate/fast_tables.h"
#include "inflate/result.h"
#include "inflate/tables.h"
#include "platform/files.h"

namespace inflater {

constexpr uint32_t kWindowSize = 32768;
constexpr uint32_t kWindowMask = kWindowSize - 1;
// Input is delivered in chunks of this size: the rule for how far past a
// member's compressed size the reader may look ahead counts in them.
constexpr uint32_t kInputChunk = 4096;
constexpr uint32_t kReadSize = 16 * kInputChunk;
constexpr uint32_t kMaxMatch = 258;

// Where decoded bytes go when the window is flushed: all are counted, and
// those in [RangeStart, RangeStart + RangeLength) are copied to RangeDest
// when there is one. The run stops at the flush that runs past the range's
// end, or, with `stopAtEnd`, at the flush that completes it.
struct OutputSink {
  uint64_t OutputCount = 0;  // output offset of window offset 0
  uint64_t RangeStart = 0;
  uint64_t RangeLength = 0;
  uint8_t* RangeDest = nullptr;
  uint64_t RangeCopied = 0;
  bool stopAtEnd = false;
};

// A back-reference's read, in absolute output offsets.
struct CopyRecord {
  int64_t source;   // first byte read (negative: before the stream's start)
  uint64_t target;  // where the copy writes its first byte
  uint32_t length;
};

// Observers of a run. Every back-reference that reads from before
// `copyBefore` is stored at `copyNext` (no call: it is on the hot path);
// when `copyNext` reaches `copyEnd`, `copiesFull` makes room. `flush` sees
// each full window just before the history moves on; `output` sees every
// byte flushed, in order.
struct EngineHooks {
  void* context = nullptr;
  int64_t copyBefore = 0;
  CopyRecord* copyNext = nullptr;
  CopyRecord* copyEnd = nullptr;
  void (*copiesFull)(void* context) = nullptr;
  void (*flush)(void* context) = nullptr;
  void (*output)(void* context, const uint8_t* data, uint32_t n) = nullptr;
};

// The byte-at-a-time reader's state at a block boundary.
struct BitState {
  uint64_t compressedPos;  // member-relative offset of the next byte to load
  uint32_t bitBuffer;      // the bitCount loaded bits not yet used
  uint8_t bitCount;
};

// Where the decoder stands inside a block that a full output interrupted.
struct BlockState {
  enum class Kind : uint8_t { Between, Stored, Codes };
  Kind kind = Kind::Between;
  bool last = false;
  bool windowFlushed = false;  // the window was handed out but has not moved on yet
  uint32_t storedLeft = 0;     // bytes of a stored block still to copy
  uint32_t matchLeft = 0;      // bytes of a match cut by the window's end
  uint32_t matchDistance = 0;
  // The fast loop's tables for the block in progress: literal/length, and
  // distance at fast::kDistanceTableOffset after it.
  const uint32_t* fastTables = nullptr;
  bool fixedCodes = false;
  uint16_t literalCount = 0;  // a dynamic block's lengths, kept in the engine's `codeLengths`
  uint16_t distanceCount = 0;
  // What the byte-at-a-time reader's state at the block's end follows from
  // (see the top of this file).
  uint32_t readerLiteralBits = 0;  // its literal/length root width
  uint32_t endOfBlockBits = 0;     // length of the end-of-block code (0: none)
  uint64_t headerReach = 0;        // H when the first symbol starts
  bool exact = false;              // decoded by the exact loop, every request tracked
  bool slackKnown = true;          // no symbol decoded by the fast loop yet
  // The exact loop's tables (the fixed ones, or `dynamic*`), built when it
  // takes over.
  const DecodeEntry* literals = nullptr;
  const DecodeEntry* distances = nullptr;
  int32_t literalBits = 0;
  int32_t distanceBits = 0;
};

struct Engine {
  // Input, read at explicit positions so that engines may share one file.
  const platform::File* EngineFile = nullptr;
  std::vector<uint8_t> input;       // kReadSize bytes plus padding
  const uint8_t* inNext = nullptr;  // next byte to move into bitbuf
  const uint8_t* inEnd = nullptr;   // end of valid bytes in `input`
  uint64_t inBase = 0;              // member-relative offset of input[0]
  uint64_t fileNext = 0;            // member-relative offset of the next byte to read from the file
  uint64_t inputLimit = 0;          // no byte at or beyond this offset is ever read
  uint64_t dataStart = 0;           // archive offset of the member's first compressed byte
  uint64_t CompressedSize = 0;
  bool fileDone = false;     // the file has delivered all it will
  uint64_t fillerBytes = 0;  // zero bytes served after the data ran out

  // Bits.
  uint64_t bitbuf = 0;
  uint32_t bitsleft = 0;
  uint32_t slack = 0;

  // Window.
  uint32_t historyWindows = 16;  // the history's size, in windows, from the next AllocateWindow on
  uint32_t historyAllocated = 0;
  std::unique_ptr<uint8_t[]> history;
  uint8_t* Window = nullptr;
  uint32_t WindowPos = 0;
  uint64_t windowBase = 0;  // absolute output offset of window offset 0
  // The first output offset a back-reference may read: the run's start,
  // lowered by the window bytes laid in before it; never below the
  // member's first byte. A distance reaching further is invalid data.
  uint64_t validFrom = 0;
  // Bytes before validFrom that back-references may read all the same: a
  // run begun in a member's middle at output offset 0 (the scan on several
  // threads), whose window before its start is there or stands for itself.
  // AllocateWindow clears it.
  uint32_t windowBefore = 0;

  OutputSink sink;
  EngineHooks hooks;
  BlockState block;

  // The fast loop's tables: the current dynamic block's, and the fixed
  // codes' (built on first use).
  // Each pair lies in one array, so that the loop addresses both from one
  // register.
  uint32_t dynamicTables[fast::kDistanceTableOffset + fast::kDistanceTableSize];
  uint32_t fixedTables[fast::kDistanceTableOffset + fast::kFixedDistanceTableSize];
  uint32_t codeLengthTable[fast::kCodeLengthTableSize];
  bool fastFixedBuilt = false;
  uint16_t codeLengths[320];  // the current dynamic block's literal/length and distance lengths

  // The exact loop's tables for the fixed codes, built on first use and
  // kept for the engine's life; a dynamic block's live until the block ends.
  DecodeEntry* fixedLiteral = nullptr;
  DecodeEntry* fixedDistance = nullptr;
  int32_t fixedLiteralBits = 0;
  int32_t fixedDistanceBits = 0;
  DecodeEntry* dynamicLiteral = nullptr;
  DecodeEntry* dynamicDistance = nullptr;

  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
};

// Allocates a cleared window (false when memory runs out); the output count
// starts at `outputCount`, and back-references may read from there on.
bool AllocateWindow(Engine& e, uint64_t outputCount);
void FreeWindow(Engine& e);

// Sets up the input for a run: reading `file` from dataStart + startOffset,
// the bit reader holding `bitCount` bits of `bitBuffer`, no block begun.
void StartInput(Engine& e, const platform::File& file, uint64_t dataStart, uint64_t compressedSize,
                uint64_t startOffset, uint32_t bitBuffer, uint8_t bitCount);

// Sets the look-ahead limit where a run from the member's start has it, for
// a run begun in the middle of a member that must run dry exactly where a
// run from the start would.
void LimitInputAsFromStart(Engine& e);

// Decodes one block, or the rest of the block a full output interrupted.
// Done when the block ended (`lastBlock` tells whether it was the final
// one), SinkStop when the output asked to stop first (call again to go on).
Result DecodeBlock(Engine& e, bool& lastBlock);

// Hands n bytes of the window, from offset 0, to the sink. False once the
// requested range is complete.
bool FlushWindow(Engine& e, uint32_t n);

// True when the sink wants nothing more at all (an empty or finished range
// with stopAtEnd).
bool SinkSatisfied(const Engine& e);

// The state a seek point records, valid between blocks.
BitState CaptureBitState(const Engine& e);
uint64_t CompressedPosition(const Engine& e);
bool InputExhausted(const Engine& e);

// Absolute output offset of the next byte to decode.
inline uint64_t OutputPosition(const Engine& e) { return e.windowBase + e.WindowPos; }

// Where the byte decoded at absolute output offset `pos` lies; the history
// is contiguous from two windows before the current one to its end.
const uint8_t* HistoryAt(const Engine& e, int64_t pos);

// The output offset up to which the history holds every byte from its
// start: writing there moves the last two windows to the front.
uint64_t HistoryEnd(const Engine& e);

// Places window bytes as they stood at a seek point at window position
// `windowPos`: offsets below it belong to the current window, the others to
// the one before. Back-references may read them, but nothing before the
// member's first byte.
void PlaceWindowBytes(Engine& e, uint32_t windowPos, uint32_t offset, const uint8_t* bytes, uint32_t length);

}  // namespace inflater
