// Block decoder: stored, fixed and dynamic blocks (RFC 1951).
//
// Format notes that matter here:
// - A dynamic header may declare up to 288 literal/length and 32 distance
//   lengths; symbols 286/287 and distances 30/31 decode as invalid codes.
// - A dynamic block whose distance lengths are all zero is accepted; it may
//   hold only literals.
// - A distance may reach further back than the stream has produced; it
//   reads the cleared (or preloaded) history, as a window would.
#include <algorithm>
#include <cstring>

#include "inflate/bits.h"
#include "inflate/engine.h"

namespace inflater {

using namespace detail;

namespace {

// Root index bits of each table.
constexpr int32_t kLiteralLookupBits = 9;
constexpr int32_t kDistanceLookupBits = 6;
constexpr int32_t kCodeLengthLookupBits = 7;
constexpr int32_t kFixedLiteralLookupBits = 7;
constexpr int32_t kFixedDistanceLookupBits = 5;

// Literal/length symbols 257..287 and distance symbols 0..31; the symbols
// no stream may use get an extra-bit count that makes their slots invalid.
constexpr uint16_t kLengthBase[31] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27, 31,
                                      35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
constexpr uint16_t kLengthExtra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,           2,          2,
                                       3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, kTagInvalid, kTagInvalid};
constexpr uint16_t kDistanceBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,   33,
                                        49,   65,   97,   129,  193,  257,   385,   513,   769, 1025, 1537,
                                        2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,   0};
constexpr uint16_t kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,           6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, kTagInvalid, kTagInvalid};
// Order in which a dynamic header lists the code-length code's lengths.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The fast loop handles a whole symbol without looking at the window's end
// or the input's end: it needs 8 readable bytes and room for a longest match
// plus what a copy may write past it (at most 40 bytes, within the history's
// slack).
constexpr uint32_t kFastWindowLimit = kWindowSize - kMaxMatch - 1;

// Copies a match inside the history; source and destination may overlap
// (distance < length repeats the pattern). `exact` forbids writing past the
// end, which only the window's last bytes need.
inline void CopyMatch(uint8_t* dst, uint32_t distance, uint32_t length, bool exact) {
  const uint8_t* src = dst - distance;
  uint8_t* const end = dst + length;
  if (distance >= 8 && !exact) {
    // Most matches are short: five words without a branch cover up to 40
    // bytes; the loop takes the rest.
    for (int i = 0; i < 5; i++) std::memcpy(dst + 8 * i, src + 8 * i, 8);
    dst += 40;
    src += 40;
    while (dst < end) {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    }
  } else if (distance == 1) {
    std::memset(dst, *src, length);
  } else {
    while (dst < end) *dst++ = *src++;
  }
}

}  // namespace

namespace {

// The codes loop's state, held in registers while it runs and written back
// to the engine around everything else. Window stores are byte stores, which
// the compiler must assume alias the engine, so the loop reads nothing from
// the engine on its common paths.
struct Hot {
  uint64_t bitbuf;
  uint32_t bitsleft;
  uint32_t slack;
  const uint8_t* in;
  uint32_t wp;
  uint8_t* window;
  int64_t recordBefore;  // copies reading from before this window offset are recorded

  explicit Hot(const Engine& e) { Load(e); }
  void Load(const Engine& e) {
    bitbuf = e.bitbuf;
    bitsleft = e.bitsleft;
    slack = e.slack;
    in = e.inNext;
    wp = e.WindowPos;
    window = e.Window;
    recordBefore = e.hooks.copyNext ? e.hooks.copyBefore - static_cast<int64_t>(e.windowBase) : INT64_MIN;
  }
  void Save(Engine& e) const {
    e.bitbuf = bitbuf;
    e.bitsleft = bitsleft;
    e.slack = slack;
    e.inNext = in;
    e.WindowPos = wp;
  }
  void Need(uint32_t n) { slack = slack < n ? n : slack; }
  void Drop(uint32_t n) {
    bitbuf >>= n;
    bitsleft -= n;
    slack -= n;
  }
};

struct Codes {
  const DecodeEntry* literals;
  const DecodeEntry* distances;
  uint32_t literalBits;
  uint32_t distanceBits;
};

// After a full window: flush it and move on. False when the sink stops;
// the window then moves on when the block goes on.
bool WindowFull(Engine& e, Hot& h) {
  h.Save(e);
  if (!FlushWindow(e, kWindowSize)) {
    e.block.windowFlushed = true;
    return false;
  }
  AdvanceWindow(e);
  h.Load(e);
  return true;
}

// What one symbol step leads to.
enum class Step { Next, EndOfBlock, Stop, Invalid };

// Follows links into sub-levels; null for an invalid code.
inline const DecodeEntry* Resolve(Hot& h, const DecodeEntry* entry) {
  while (entry->tag > kTagLiteral) {
    if (entry->tag == kTagInvalid) return nullptr;
    h.Drop(entry->bits);
    const uint32_t indexBits = entry->tag - kTagLinkBase;
    h.Need(indexBits);
    entry = &entry->subTable[h.bitbuf & ((uint64_t{1} << indexBits) - 1)];
  }
  return entry;
}

// Copies a match that may run into the window's end, split where the
// window fills. False when the sink stops; what is left of the match is
// kept for when the block goes on.
bool CopyNearWindowEnd(Engine& e, Hot& h, uint32_t distance, uint32_t length) {
  while (length > 0) {
    const uint32_t chunk = std::min(length, kWindowSize - h.wp);
    CopyMatch(h.window + h.wp, distance, chunk, true);
    h.wp += chunk;
    length -= chunk;
    if (h.wp == kWindowSize && !WindowFull(e, h)) {
      e.block.matchLeft = length;
      e.block.matchDistance = distance;
      return false;
    }
  }
  return true;
}

// Decodes one symbol; the bit buffer holds at least 48 bits. In the fast
// case the window has room for a longest match and its word of overrun, so
// neither the window's end nor a flush needs a look.
template <bool kFast>
inline __attribute__((always_inline)) Step DecodeOneSymbol(Engine& e, Hot& h, const Codes& c) {
  const DecodeEntry* entry = &c.literals[h.bitbuf & ((uint64_t{1} << c.literalBits) - 1)];
  h.Need(c.literalBits);
  if (entry->tag > kTagLiteral && !(entry = Resolve(h, entry))) return Step::Invalid;
  h.Drop(entry->bits);

  if (entry->tag == kTagLiteral) {
    h.window[h.wp++] = static_cast<uint8_t>(entry->value);
    if constexpr (kFast) {
      // Literals come in runs: take the ones whose whole code is already in
      // the buffer without a refill.
      while (h.bitsleft >= c.literalBits && h.wp <= kFastWindowLimit) {
        entry = &c.literals[h.bitbuf & ((uint64_t{1} << c.literalBits) - 1)];
        if (entry->tag != kTagLiteral) break;
        h.Need(c.literalBits);
        h.Drop(entry->bits);
        h.window[h.wp++] = static_cast<uint8_t>(entry->value);
      }
    } else {
      if (h.wp == kWindowSize && !WindowFull(e, h)) return Step::Stop;
    }
    return Step::Next;
  }
  if (entry->tag == kTagEndOfBlock) return Step::EndOfBlock;

  // Length, then distance.
  uint32_t extra = entry->tag;
  h.Need(extra);
  uint32_t length = entry->value + static_cast<uint32_t>(LowBits(h.bitbuf, extra));
  h.Drop(extra);
  if (!c.distances) return Step::Invalid;
  entry = &c.distances[h.bitbuf & ((uint64_t{1} << c.distanceBits) - 1)];
  h.Need(c.distanceBits);
  if (entry->tag > kTagLiteral && !(entry = Resolve(h, entry))) return Step::Invalid;
  h.Drop(entry->bits);
  extra = entry->tag;
  h.Need(extra);
  const uint32_t distance = entry->value + static_cast<uint32_t>(LowBits(h.bitbuf, extra));
  h.Drop(extra);

  if (static_cast<int64_t>(h.wp) - distance < h.recordBefore) {
    const auto target = static_cast<int64_t>(e.windowBase + h.wp);
    *e.hooks.copyNext++ = {target - distance, static_cast<uint64_t>(target), length};
    if (e.hooks.copyNext == e.hooks.copyEnd) {
      h.Save(e);
      e.hooks.copiesFull(e.hooks.context);
      h.Load(e);
    }
  }

  if constexpr (kFast) {
    CopyMatch(h.window + h.wp, distance, length, false);
    h.wp += length;
  } else {
    if (!CopyNearWindowEnd(e, h, distance, length)) return Step::Stop;
  }
  return Step::Next;
}

// Decodes the symbols of a Huffman block up to its end, or until the sink
// stops (a match cut by the window's end is finished first when it goes on).
Result DecodeSymbols(Engine& e) {
  const BlockState& b = e.block;
  const Codes codes{b.literals, b.distances, static_cast<uint32_t>(b.literalBits),
                    static_cast<uint32_t>(b.distanceBits)};
  Hot h(e);
  if (e.block.matchLeft > 0) {
    const uint32_t length = e.block.matchLeft;
    e.block.matchLeft = 0;
    if (!CopyNearWindowEnd(e, h, e.block.matchDistance, length)) {
      h.Save(e);
      return Result::SinkStop;
    }
  }
  Step step;
  for (;;) {
    // Fast: 8 readable bytes for a word refill (a symbol takes at most 48
    // bits, so the data cannot run out within it) and room in the window.
    const uint8_t* const inEnd = e.inEnd;
    while (h.in + 8 <= inEnd && h.wp <= kFastWindowLimit) {
      h.bitbuf |= LoadLE64(h.in) << h.bitsleft;
      h.in += (63 - h.bitsleft) >> 3;
      h.bitsleft |= 56;
      step = DecodeOneSymbol<true>(e, h, codes);
      if (step != Step::Next) goto done;
    }
    // Careful: a byte at a time, the input's end and the window's end in view.
    h.Save(e);
    FillBits(e);
    if (InputExhausted(e)) return Result::InputExhausted;
    h.Load(e);
    step = DecodeOneSymbol<false>(e, h, codes);
    if (step != Step::Next) break;
  }
done:
  h.Save(e);
  switch (step) {
    case Step::EndOfBlock: return Result::Done;
    case Step::Stop: return Result::SinkStop;
    default: return Result::InvalidData;
  }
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
  if (!e.fixedLiteral) {
    uint16_t lengths[288];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    int32_t bits = kFixedLiteralLookupBits;
    const TableResult r = BuildDecodeTable(lengths, 288, 257, kLengthBase, kLengthExtra, &e.fixedLiteral, &bits);
    if (r != TableResult::Complete) {
      e.fixedLiteral = nullptr;
      return r == TableResult::NoMemory ? Result::FixedTableNoMemory : Result::InvalidData;
    }
    e.fixedLiteralBits = bits;
  }
  if (!e.fixedDistance) {
    uint16_t lengths[30];
    std::fill(lengths, lengths + 30, 5);
    int32_t bits = kFixedDistanceLookupBits;
    const TableResult r = BuildDecodeTable(lengths, 30, 0, kDistanceBase, kDistanceExtra, &e.fixedDistance, &bits);
    if (r != TableResult::Complete && r != TableResult::Incomplete) {
      e.fixedDistance = nullptr;
      return r == TableResult::NoMemory ? Result::FixedTableNoMemory : Result::InvalidData;
    }
    e.fixedDistanceBits = bits;
  }
  e.block.kind = BlockState::Kind::Codes;
  e.block.literals = e.fixedLiteral;
  e.block.distances = e.fixedDistance;
  e.block.literalBits = e.fixedLiteralBits;
  e.block.distanceBits = e.fixedDistanceBits;
  return Result::Done;
}

Result StartDynamicBlock(Engine& e) {
  const uint32_t literalCount = 257 + Need(e, 5);
  Drop(e, 5);
  const uint32_t distanceCount = 1 + Need(e, 5);
  Drop(e, 5);
  const uint32_t codeLengthCount = 4 + Need(e, 4);
  Drop(e, 4);

  uint16_t lengths[320] = {};
  for (uint32_t j = 0; j < codeLengthCount; j++) {
    lengths[kCodeLengthOrder[j]] = static_cast<uint16_t>(Need(e, 3));
    Drop(e, 3);
  }

  DecodeEntry* codeLengths = nullptr;
  int32_t codeLengthBits = kCodeLengthLookupBits;
  TableResult r = BuildDecodeTable(lengths, 19, 19, nullptr, nullptr, &codeLengths, &codeLengthBits);
  if (r != TableResult::Complete || !codeLengths) {
    FreeDecodeTable(codeLengths);
    return Result::InvalidData;
  }

  // The code-length code has at most 7-bit codes, so its table is one level.
  const uint32_t total = literalCount + distanceCount;
  uint16_t previous = 0;
  for (uint32_t i = 0; i < total;) {
    const DecodeEntry& slot = codeLengths[Need(e, static_cast<uint32_t>(codeLengthBits))];
    if (slot.tag == kTagInvalid) {
      FreeDecodeTable(codeLengths);
      return Result::InvalidData;
    }
    Drop(e, slot.bits);
    const uint16_t symbol = slot.value;
    if (symbol < 16) {
      lengths[i++] = previous = symbol;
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
    if (i + repeat > total) {
      FreeDecodeTable(codeLengths);
      return Result::InvalidData;
    }
    std::fill(lengths + i, lengths + i + repeat, value);
    i += repeat;
    previous = value;
  }
  FreeDecodeTable(codeLengths);

  int32_t literalBits = kLiteralLookupBits;
  r = BuildDecodeTable(lengths, static_cast<uint16_t>(literalCount), 257, kLengthBase, kLengthExtra, &e.dynamicLiteral,
                       &literalBits);
  if (r != TableResult::Complete || !e.dynamicLiteral) return Result::InvalidData;
  int32_t distanceBits = kDistanceLookupBits;
  r = BuildDecodeTable(lengths + literalCount, static_cast<uint16_t>(distanceCount), 0, kDistanceBase, kDistanceExtra,
                       &e.dynamicDistance, &distanceBits);
  if (r != TableResult::Complete && r != TableResult::Incomplete) return Result::InvalidData;
  e.block.kind = BlockState::Kind::Codes;
  e.block.literals = e.dynamicLiteral;
  e.block.distances = e.dynamicDistance;
  e.block.literalBits = literalBits;
  e.block.distanceBits = distanceBits;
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
  }
  lastBlock = b.last;
  const Result r = b.kind == BlockState::Kind::Stored ? CopyStored(e) : DecodeSymbols(e);
  if (r != Result::SinkStop) EndBlock(e);
  return r;
}

}  // namespace inflater
