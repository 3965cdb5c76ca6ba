// Block decoder: stored, fixed and dynamic blocks (RFC 1951).
//
// Format notes that matter here:
// - A dynamic header may declare up to 288 literal/length and 32 distance
//   lengths; symbols 286/287 and distances 30/31 decode as invalid codes.
// - A dynamic block whose distance lengths are all zero is accepted; it may
//   hold only literals.
// - A distance that reaches before the member's first byte is invalid data
//   (after a resume: before the first byte the run was given).
#include <algorithm>
#include <cstring>

#include "inflate/bits.h"
#include "inflate/codes.h"
#include "inflate/engine.h"

namespace inflater {

using namespace detail;

namespace {

// Order in which a dynamic header lists the code-length code's lengths.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The fast loop cannot derive the reader's state for a narrower
// literal/length root (engine.h): a distance or code-length walk reaches at
// most 6 bits past its code's end (their roots are at most 6 and 7 bits),
// and no earlier request may reach further than the end-of-block walk.
constexpr uint32_t kNarrowestFastRoot = 6;
static_assert(kNarrowestFastRoot >= std::max(kReaderDistanceBits, kReaderCodeLengthBits - 1));

// `preferred` clamped to the shortest and longest of the n lengths (none 0).
uint32_t ClampedRoot(const uint16_t* lengths, uint32_t n, uint32_t preferred) {
  uint32_t shortest = 16, longest = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (lengths[i] == 0) continue;
    shortest = std::min<uint32_t>(shortest, lengths[i]);
    longest = std::max<uint32_t>(longest, lengths[i]);
  }
  return std::clamp(preferred, shortest, std::max(shortest, longest));
}

// Reads a stored block's header: to the byte-at-a-time reader's next byte
// boundary, then LEN and its complement.
Result StartStoredBlock(Engine& e) {
  const BitState state = CaptureBitState(e);
  const uint32_t align = state.bitCount & 7u;
  e.bitbuf >>= align;
  e.bitsleft -= align;
  e.slack = state.bitCount - align;

  const uint32_t n = Need(e, 16);
  Drop(e, 16);
  if (Need(e, 16) != (~n & 0xFFFFu)) return Result::InvalidData;
  Drop(e, 16);
  e.block.kind = BlockState::Kind::Stored;
  e.block.storedLeft = n;
  return Result::Done;
}

// Copies a stored block's bytes: whole bytes already in the bit buffer
// first, then straight from the input.
Result CopyStored(Engine& e) {
  uint32_t& n = e.block.storedLeft;
  while (n > 0 && !InputExhausted(e)) {
    if (e.bitsleft >= 8) {
      e.Window[e.WindowPos++] = static_cast<uint8_t>(e.bitbuf);
      e.bitbuf >>= 8;
      e.bitsleft -= 8;
      e.slack = e.slack > 8 ? e.slack - 8 : 0;
      n--;
    } else {
      e.bitbuf = 0;  // drop any look-ahead: the bytes are taken straight from the input
      if (e.inNext == e.inEnd && !ReadMoreInput(e)) {
        // The data ends inside the block: the byte reader would load filler
        // here and give up.
        e.fillerBytes++;
        e.bitsleft = 8;
        e.slack = 8;
        break;
      }
      const uint32_t chunk = std::min({n, static_cast<uint32_t>(e.inEnd - e.inNext), kWindowSize - e.WindowPos});
      std::memcpy(e.Window + e.WindowPos, e.inNext, chunk);
      e.inNext += chunk;
      e.WindowPos += chunk;
      e.slack = 0;
      n -= chunk;
    }
    if (e.WindowPos == kWindowSize) {
      if (!FlushWindow(e, kWindowSize)) {
        e.block.windowFlushed = true;
        return Result::SinkStop;
      }
      AdvanceWindow(e);
    }
  }
  return InputExhausted(e) ? Result::InputExhausted : Result::Done;
}

Result StartFixedBlock(Engine& e) {
  if (!e.fastFixedBuilt) {
    uint16_t literal[kFixedLiteralCount], distance[kFixedDistanceCount];
    FixedCodeLengths(literal, distance);
    const fast::BuildResult literals = fast::BuildFastTable(literal, kFixedLiteralCount, fast::Alphabet::LiteralLength,
                                                            e.fixedTables, fast::kFixedLiteralTableSize);
    const fast::BuildResult distances =
        fast::BuildFastTable(distance, kFixedDistanceCount, fast::Alphabet::Distance,
                             e.fixedTables + fast::kDistanceTableOffset, fast::kFixedDistanceTableSize);
    if (literals.built != fast::Built::Table || distances.built != fast::Built::Table) return Result::InvalidData;
    e.fastFixedBuilt = true;
  }
  BlockState& b = e.block;
  b.kind = BlockState::Kind::Codes;
  b.fixedCodes = true;
  b.fastTables = e.fixedTables;
  b.readerLiteralBits = kReaderFixedLiteralBits;
  b.endOfBlockBits = 7;
  return Result::Done;
}

Result StartDynamicBlock(Engine& e) {
  const uint32_t literalCount = 257 + Need(e, 5);
  Drop(e, 5);
  const uint32_t distanceCount = 1 + Need(e, 5);
  Drop(e, 5);
  const uint32_t codeLengthCount = 4 + Need(e, 4);
  Drop(e, 4);

  uint16_t codeLengthLengths[19] = {};
  for (uint32_t j = 0; j < codeLengthCount; j++) {
    codeLengthLengths[kCodeLengthOrder[j]] = static_cast<uint16_t>(Need(e, 3));
    Drop(e, 3);
  }
  const fast::BuildResult cl = fast::BuildFastTable(codeLengthLengths, 19, fast::Alphabet::CodeLength,
                                                    e.codeLengthTable, fast::kCodeLengthTableSize);
  if (cl.built != fast::Built::Table) return Result::InvalidData;
  // The reader asks for its root's bits per symbol; every code fits in them.
  const uint32_t requestBits = ClampedRoot(codeLengthLengths, 19, kReaderCodeLengthBits);

  uint16_t* const lengths = e.codeLengths;
  const uint32_t total = literalCount + distanceCount;
  uint16_t previous = 0;
  for (uint32_t i = 0; i < total;) {
    Need(e, requestBits);
    const uint32_t entry = e.codeLengthTable[e.bitbuf & (fast::kCodeLengthTableSize - 1)];
    if (entry == fast::kInvalid) return Result::InvalidData;
    Drop(e, fast::CodeBits(entry));
    const uint32_t symbol = fast::Value(entry);
    if (symbol < 16) {
      lengths[i++] = previous = static_cast<uint16_t>(symbol);
      continue;
    }
    uint32_t repeat;
    uint16_t value = 0;
    if (symbol == 16) {
      repeat = 3 + Need(e, 2);
      Drop(e, 2);
      value = previous;
    } else if (symbol == 17) {
      repeat = 3 + Need(e, 3);
      Drop(e, 3);
    } else {
      repeat = 11 + Need(e, 7);
      Drop(e, 7);
    }
    if (i + repeat > total) return Result::InvalidData;
    std::fill(lengths + i, lengths + i + repeat, value);
    i += repeat;
    previous = value;
  }

  const fast::BuildResult literals = fast::BuildFastTable(lengths, literalCount, fast::Alphabet::LiteralLength,
                                                          e.dynamicTables, fast::kLiteralTableSize);
  if (literals.built != fast::Built::Table) return Result::InvalidData;
  const fast::BuildResult distances = fast::BuildFastTable(lengths + literalCount, distanceCount,
                                                           fast::Alphabet::Distance, e.dynamicTables + fast::kDistanceTableOffset,
                                                           fast::kDistanceTableSize);
  if (distances.built == fast::Built::Invalid) return Result::InvalidData;

  BlockState& b = e.block;
  b.kind = BlockState::Kind::Codes;
  b.fixedCodes = false;
  b.literalCount = static_cast<uint16_t>(literalCount);
  b.distanceCount = static_cast<uint16_t>(distanceCount);
  b.fastTables = e.dynamicTables;
  if (distances.built == fast::Built::Empty) {
    // No distance code: every length is an error.
    uint32_t* const none = e.dynamicTables + fast::kDistanceTableOffset;
    std::fill(none, none + (1u << fast::kDistanceRootBits), fast::kInvalid);
  }
  b.readerLiteralBits = ClampedRoot(lengths, literalCount, kReaderLiteralBits);
  b.endOfBlockBits = lengths[256];
  b.exact = b.readerLiteralBits < kNarrowestFastRoot;
  return Result::Done;
}

// Forgets the block: its dynamic tables go.
void EndBlock(Engine& e) {
  FreeDecodeTable(e.dynamicLiteral);
  FreeDecodeTable(e.dynamicDistance);
  e.dynamicLiteral = e.dynamicDistance = nullptr;
  e.block = BlockState{};
}

}  // namespace

Result DecodeBlock(Engine& e, bool& lastBlock) {
  BlockState& b = e.block;
  if (b.windowFlushed) {
    AdvanceWindow(e);
    b.windowFlushed = false;
  }
  if (b.kind == BlockState::Kind::Between) {
    b.last = Need(e, 1) != 0;
    Drop(e, 1);
    const uint32_t type = Need(e, 2);
    Drop(e, 2);
    Result r;
    switch (type) {
      case 0: r = StartStoredBlock(e); break;
      case 1: r = StartFixedBlock(e); break;
      case 2: r = StartDynamicBlock(e); break;
      default: r = Result::InvalidData; break;
    }
    if (r != Result::Done) {
      lastBlock = b.last;
      EndBlock(e);
      return r;
    }
    if (b.kind == BlockState::Kind::Codes) {
      // What the reader has asked for when the first symbol starts.
      b.headerReach = BitsConsumed(e) + e.slack;
      b.slackKnown = true;
    }
  }
  lastBlock = b.last;
  const Result r = b.kind == BlockState::Kind::Stored ? CopyStored(e) : DecodeSymbols(e);
  if (r != Result::SinkStop) EndBlock(e);
  return r;
}

}  // namespace inflater
