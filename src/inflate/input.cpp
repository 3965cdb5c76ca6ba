#include <algorithm>
#include <bit>

#include "inflate/bits.h"
#include "inflate/engine.h"

static_assert(std::endian::native == std::endian::little, "the bit reader loads words little-endian");

namespace inflater {

using namespace detail;

void StartInput(Engine& e, const platform::File& file, uint64_t dataStart, uint64_t compressedSize,
                uint64_t startOffset, uint32_t bitBuffer, uint8_t bitCount) {
  e.EngineFile = &file;
  e.dataStart = dataStart;
  e.CompressedSize = compressedSize;
  e.block = BlockState{};
  FreeDecodeTable(e.dynamicLiteral);
  FreeDecodeTable(e.dynamicDistance);
  e.dynamicLiteral = e.dynamicDistance = nullptr;

  // Chunks are read from the start offset on while no more than the
  // compressed size plus two bytes has been loaded; the last chunk may run
  // past the member's data into whatever follows it in the archive.
  const uint64_t allowed = compressedSize + 2;
  if (startOffset > allowed) {
    e.inputLimit = startOffset;
  } else {
    e.inputLimit = startOffset + ((allowed - startOffset) / kInputChunk + 1) * kInputChunk;
  }

  if (e.input.size() != kReadSize + 16) e.input.assign(kReadSize + 16, 0);
  e.inNext = e.inEnd = e.input.data();
  e.inBase = e.fileNext = startOffset;
  e.fileDone = false;
  e.fillerBytes = 0;

  if (bitCount > 32) bitCount = 32;
  e.bitbuf = LowBits(bitBuffer, bitCount);
  e.bitsleft = bitCount;
  e.slack = bitCount;  // the resumed reader holds exactly these bits
}

void LimitInputAsFromStart(Engine& e) {
  e.inputLimit = ((e.CompressedSize + 2) / kInputChunk + 1) * kInputChunk;
}

namespace detail {

bool ReadMoreInput(Engine& e) {
  if (e.fileDone) return false;
  const uint64_t room = e.inputLimit > e.fileNext ? e.inputLimit - e.fileNext : 0;
  const size_t want = room < kReadSize ? static_cast<size_t>(room) : kReadSize;
  long got = want ? platform::TryReadAt(*e.EngineFile, e.dataStart + e.fileNext, e.input.data(), want) : 0;
  if (got <= 0) {
    // End of file, a read error or the look-ahead limit: the stream has
    // delivered all it will; the block decoder finds out when it looks.
    e.fileDone = true;
    e.inBase = e.fileNext;
    e.inNext = e.inEnd = e.input.data();
    return false;
  }
  e.inBase = e.fileNext;
  e.fileNext += static_cast<uint64_t>(got);
  e.inNext = e.input.data();
  e.inEnd = e.inNext + got;
  return true;
}

void FillBits(Engine& e) {
  e.bitbuf = LowBits(e.bitbuf, e.bitsleft);  // the fast refill may leave look-ahead above bitsleft
  while (e.bitsleft <= 56) {
    uint64_t byte = 0;
    if (e.inNext < e.inEnd || ReadMoreInput(e)) {
      byte = *e.inNext++;
    } else {
      e.fillerBytes++;
    }
    e.bitbuf |= byte << e.bitsleft;
    e.bitsleft += 8;
  }
}

}  // namespace detail

bool InputExhausted(const Engine& e) {
  if (e.fillerBytes == 0) return false;
  const uint64_t realBits = 8 * (BytesLoaded(e) - e.fillerBytes);
  return BitsConsumed(e) + e.slack > realBits;
}

namespace {

// Where the byte-at-a-time reader says it stands once it has loaded
// `loaded` bytes, `filler` of them past the data. That reader counts in
// chunks: each refill past the data serves a whole chunk of filler, and it
// counts that chunk as read only while its count has not yet passed the
// compressed size plus two (an empty read), not once it has.
uint64_t ReaderPosition(const Engine& e, uint64_t loaded, uint64_t filler) {
  if (filler == 0) return loaded;
  const uint64_t real = loaded - filler;
  const uint64_t allowed = e.CompressedSize + 2;
  const uint64_t chunks = (filler + kInputChunk - 1) / kInputChunk;
  const uint64_t counted = real > allowed ? 0 : std::min(chunks, (allowed - real) / kInputChunk + 1);
  const uint64_t inChunk = (filler - 1) % kInputChunk + 1;
  const uint64_t end = real + counted * kInputChunk + inChunk;
  // With no chunk counted, that reader's 32-bit count can go below zero
  // near the start, and wraps.
  return end >= kInputChunk ? end - kInputChunk : (end - kInputChunk) & UINT32_MAX;
}

}  // namespace

BitState CaptureBitState(const Engine& e) {
  const uint64_t consumed = BitsConsumed(e);
  const uint64_t loaded = (consumed + e.slack + 7) / 8;
  const uint32_t count = static_cast<uint32_t>(8 * loaded - consumed);
  const uint64_t real = BytesLoaded(e) - e.fillerBytes;
  BitState s;
  s.compressedPos = ReaderPosition(e, loaded, loaded > real ? loaded - real : 0);
  s.bitCount = static_cast<uint8_t>(count);
  s.bitBuffer = static_cast<uint32_t>(LowBits(e.bitbuf, count));
  return s;
}

uint64_t CompressedPosition(const Engine& e) { return CaptureBitState(e).compressedPos; }

}  // namespace inflater
