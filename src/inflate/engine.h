// The inflate engine: one deflate decoding run at a time, block by block,
// into a 32 KiB sliding window that is flushed whole to a counting sink.
//
// Bit reader. The stream is served least significant bit first. Internally
// the engine keeps a 64-bit buffer (`bitbuf`, `bitsleft` valid bits) filled
// several bytes at a time. What it reports at a block boundary, though, is
// the state of a reader that moves one byte at a time into a 32-bit buffer
// and only when a request needs more bits than it holds. That reader's state
// follows from two numbers: the bits consumed so far (C) and the highest bit
// any request has asked for (H = C + `slack`): it has loaded ceil(H / 8)
// bytes, and holds the bits from C up to there. Every request for n bits
// therefore raises `slack` to at least n, and every drop of n bits lowers it
// by n. Exhaustion is judged on that reader too: it runs dry once it needs a
// byte beyond the data the input may deliver.
//
// Window. The window is the last third of a 96 KiB history buffer holding
// the two windows before it as well, so that a back-reference reads straight
// behind the write position, and the seek recorder can look up the content
// of any window offset as it stood up to a window and a half ago.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inflate/tables.h"
#include "platform/files.h"

namespace inflater {

constexpr uint32_t kWindowSize = 32768;
constexpr uint32_t kWindowMask = kWindowSize - 1;
// Input is delivered in chunks of this size: the rule for how far past a
// member's compressed size the reader may look ahead counts in them.
constexpr uint32_t kInputChunk = 4096;
constexpr uint32_t kReadSize = 16 * kInputChunk;
constexpr uint32_t kHistorySize = 3 * kWindowSize;
constexpr uint32_t kMaxMatch = 258;

// Result codes of blocks and runs.
constexpr int32_t kDone = 0;
constexpr int32_t kSinkStop = 1;
constexpr int32_t kInputExhausted = -2;
constexpr int32_t kInvalidData = -3;
constexpr int32_t kFixedTableNoMemory = 3;
constexpr int32_t kWindowNoMemory = -4;
constexpr int32_t kMethodNotSupported = -5;

// Where decoded bytes go when the window is flushed: all are counted, and
// those in [RangeStart, RangeStart + RangeLength) are copied to RangeDest.
struct OutputSink {
  uint32_t OutputCount = 0;
  uint32_t RangeStart = 0;
  uint32_t RangeLength = 0;
  uint8_t* RangeDest = nullptr;
  uint32_t RangeCopied = 0;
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
  uint32_t compressedPos;  // member-relative offset of the next byte to load
  uint32_t bitBuffer;      // the bitCount loaded bits not yet used
  uint8_t bitCount;
};

struct Engine {
  // Input.
  platform::File* EngineFile = nullptr;
  std::vector<uint8_t> input;       // kReadSize bytes plus padding
  const uint8_t* inNext = nullptr;  // next byte to move into bitbuf
  const uint8_t* inEnd = nullptr;   // end of valid bytes in `input`
  uint64_t inBase = 0;              // member-relative offset of input[0]
  uint64_t fileNext = 0;            // member-relative offset of the next byte to read from the file
  uint64_t inputLimit = 0;          // no byte at or beyond this offset is ever read
  uint64_t dataStart = 0;           // archive offset of the member's first compressed byte
  uint32_t CompressedSize = 0;
  bool fileDone = false;            // the file has delivered all it will
  uint64_t fillerBytes = 0;         // zero bytes served after the data ran out

  // Bits.
  uint64_t bitbuf = 0;
  uint32_t bitsleft = 0;
  uint32_t slack = 0;

  // Window.
  std::unique_ptr<uint8_t[]> history;  // kHistorySize + slack, window at +2 windows
  uint8_t* Window = nullptr;
  uint32_t WindowPos = 0;
  uint64_t windowBase = 0;  // absolute output offset of window offset 0

  OutputSink sink;
  EngineHooks hooks;

  // The fixed codes' tables, built on first use and kept for the engine's life.
  DecodeEntry* fixedLiteral = nullptr;
  DecodeEntry* fixedDistance = nullptr;
  int32_t fixedLiteralBits = 0;
  int32_t fixedDistanceBits = 0;

  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
};

// Allocates a cleared window (false when memory runs out).
bool AllocateWindow(Engine& e);
void FreeWindow(Engine& e);

// Sets up the input for a run: `file` positioned at dataStart + startOffset,
// the bit reader holding `bitCount` bits of `bitBuffer`.
void StartInput(Engine& e, platform::File& file, uint64_t dataStart, uint32_t compressedSize,
                uint32_t startOffset, uint32_t bitBuffer, uint8_t bitCount);

// Decodes one block. lastBlock is set to 1 for the final block.
int32_t DecodeBlock(Engine& e, int32_t& lastBlock);
int32_t DecodeStoredBlock(Engine& e);
int32_t DecodeFixedBlock(Engine& e);
int32_t DecodeDynamicBlock(Engine& e);
int32_t DecodeSymbols(Engine& e, const DecodeEntry* literals, const DecodeEntry* distances, int32_t literalBits,
                      int32_t distanceBits);

// Hands n bytes of the window, from offset 0, to the sink. False once the
// requested range is complete.
bool FlushWindow(Engine& e, uint32_t n);

// The state a seek point records, valid between blocks.
BitState CaptureBitState(const Engine& e);
uint32_t CompressedPosition(const Engine& e);
bool InputExhausted(const Engine& e);

// Absolute output offset of the next byte to decode.
inline uint64_t OutputPosition(const Engine& e) { return e.windowBase + e.WindowPos; }

// Where the byte decoded at absolute output offset `pos` lies; the history
// is contiguous from two windows before the current one to its end.
const uint8_t* HistoryAt(const Engine& e, int64_t pos);

// Places window bytes as they stood at a seek point at window position
// `windowPos`: offsets below it belong to the current window, the others to
// the one before.
void PlaceWindowBytes(Engine& e, uint32_t windowPos, uint32_t offset, const uint8_t* bytes, uint32_t length);

}  // namespace inflater
