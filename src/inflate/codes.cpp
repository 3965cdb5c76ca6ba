// The codes of a Huffman block: the fast loop, and the exact loop that walks
// the byte-at-a-time reader's own tables (see engine.h for when each runs).
#include "inflate/codes.h"

#include <algorithm>
#include <cstring>

#include "inflate/bits.h"

namespace inflater::detail {

namespace {

// The exact loop walks the reader's own tables.
constexpr int32_t kFixedLiteralLookupBits = kReaderFixedLiteralBits;
constexpr int32_t kFixedDistanceLookupBits = kReaderFixedDistanceBits;
constexpr int32_t kLiteralLookupBits = kReaderLiteralBits;
constexpr int32_t kDistanceLookupBits = kReaderDistanceBits;

// Literal/length symbols 257..287 and distance symbols 0..31 for the exact
// loop's tables; the symbols no stream may use get an extra-bit count that
// makes their slots invalid.
constexpr uint16_t kLengthBase[31] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27, 31,
                                      35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
constexpr uint16_t kLengthExtra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,           2,          2,
                                       3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, kTagInvalid, kTagInvalid};
constexpr uint16_t kDistanceBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,   33,
                                        49,   65,   97,   129,  193,  257,   385,   513,   769, 1025, 1537,
                                        2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,   0};
constexpr uint16_t kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,           6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, kTagInvalid, kTagInvalid};

// The loops handle a whole symbol without looking at the window's end when
// the window has room for a longest match plus what a copy may write past
// it (at most kMaxCopyOverrun bytes, within the history's slack).
constexpr uint32_t kFastWindowLimit = kWindowSize - kMaxMatch - 1;
// The fast loop refills with one word read, so it runs while that many
// bytes are left in the input buffer; all it loads is then real data.
constexpr long kFastInputBytes = 8;
// It writes up to four literals an iteration, and leaves the window's last
// byte to the careful path, whose write fills the window and flushes it; a
// match that would reach the window's end is handed over whole.
constexpr uint32_t kFastLiteralLimit = kWindowSize - 5;

inline uint64_t Load8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Store8(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Copies a match inside the history, writing up to kMaxCopyOverrun bytes past its end.
// A distance below 8 repeats a pattern: its first word is made byte by
// byte, then stored at steps of the largest multiple of the distance that
// fits in a word, where it repeats unchanged.
inline void CopyMatchFast(uint8_t* dst, uint32_t distance, uint32_t length) {
  const uint8_t* src = dst - distance;
  uint8_t* const end = dst + length;
  if (distance >= 8) {
    // Most matches are short: three words without a branch.
    Store8(dst, Load8(src));
    Store8(dst + 8, Load8(src + 8));
    Store8(dst + 16, Load8(src + 16));
    if (length > 24) {
      dst += 24;
      src += 24;
      do {
        Store8(dst, Load8(src));
        dst += 8;
        src += 8;
      } while (dst < end);
    }
  } else if (distance == 1) {
    const uint64_t v = 0x0101010101010101ull * *src;
    do {
      Store8(dst, v);
      dst += 8;
    } while (dst < end);
  } else {
    static constexpr uint8_t kStride[8] = {0, 8, 8, 6, 8, 5, 6, 7};
    for (int i = 0; i < 8; i++) dst[i] = src[i];
    const uint64_t v = Load8(dst);
    const uint32_t stride = kStride[distance];
    for (uint8_t* p = dst + stride; p < end; p += stride) Store8(p, v);
  }
}

// Copies a match byte by byte-exact, writing nothing past its end.
inline void CopyMatchExact(uint8_t* dst, uint32_t distance, uint32_t length) {
  const uint8_t* src = dst - distance;
  if (distance == 1) {
    std::memset(dst, *src, length);
  } else if (distance >= length) {
    std::memcpy(dst, src, length);
  } else {
    for (uint8_t* const end = dst + length; dst < end;) *dst++ = *src++;
  }
}

// The codes loops' state, held in registers while they run and written back
// to the engine around everything else. Window stores are byte stores, which
// the compiler must assume alias the engine, so the loops read nothing from
// the engine on their common paths. `slack` is tracked by the exact loop
// only.
struct Hot {
  uint64_t bitbuf;
  uint32_t bitsleft;
  uint32_t slack;
  const uint8_t* in;
  uint32_t wp;
  uint8_t* window;
  int64_t recordBefore;  // copies reading from before this window offset are recorded
  int64_t validBefore;   // copies reading from before this window offset are invalid data

  explicit Hot(const Engine& e) { Load(e); }
  void Load(const Engine& e) {
    bitbuf = e.bitbuf;
    bitsleft = e.bitsleft;
    slack = e.slack;
    in = e.inNext;
    wp = e.WindowPos;
    window = e.Window;
    recordBefore = e.hooks.copyNext ? e.hooks.copyBefore - static_cast<int64_t>(e.windowBase) : INT64_MIN;
    validBefore = static_cast<int64_t>(e.validFrom) - static_cast<int64_t>(e.windowBase) - e.windowBefore;
  }
  void Save(Engine& e) const {
    e.bitbuf = bitbuf;
    e.bitsleft = bitsleft;
    e.slack = slack;
    e.inNext = in;
    e.WindowPos = wp;
  }
  // Fast loop.
  void Consume(uint32_t n) {
    bitbuf >>= n;
    bitsleft -= n;
  }
  // Exact loop.
  void Need(uint32_t n) { slack = slack < n ? n : slack; }
  void Drop(uint32_t n) {
    bitbuf >>= n;
    bitsleft -= n;
    slack -= n;
  }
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

// Copies a match that may run into the window's end, split where the
// window fills. False when the sink stops; what is left of the match is
// kept for when the block goes on.
bool CopyNearWindowEnd(Engine& e, Hot& h, uint32_t distance, uint32_t length) {
  while (length > 0) {
    const uint32_t chunk = std::min(length, kWindowSize - h.wp);
    CopyMatchExact(h.window + h.wp, distance, chunk);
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

// Whether a back-reference reads from before the first byte the run may
// read: before the member's start, or before what a resumed run was given.
inline bool TooFarBack(const Hot& h, uint32_t distance) {
  return static_cast<int64_t>(h.wp) - distance < h.validBefore;
}

// Notes a back-reference that reads from before the latest seek point.
inline void RecordCopy(Engine& e, Hot& h, uint32_t distance, uint32_t length) {
  if (static_cast<int64_t>(h.wp) - distance < h.recordBefore) {
    const auto target = static_cast<int64_t>(e.windowBase + h.wp);
    *e.hooks.copyNext++ = {target - distance, static_cast<uint64_t>(target), length};
    if (e.hooks.copyNext == e.hooks.copyEnd) {
      h.Save(e);
      e.hooks.copiesFull(e.hooks.context);
      h.Load(e);
    }
  }
}

// What one symbol step leads to.
enum class Step { Next, EndOfBlock, Stop, Invalid };

Result StepResult(Step step) {
  switch (step) {
    case Step::EndOfBlock: return Result::Done;
    case Step::Stop: return Result::SinkStop;
    default: return Result::InvalidData;
  }
}

// ---- Fast loop ----

struct FastCodes {
  const uint32_t* literals;
  const uint32_t* distances;  // always literals + fast::kDistanceTableOffset
};
constexpr uint64_t kLiteralMask = (uint64_t{1} << fast::kLiteralRootBits) - 1;
constexpr uint64_t kDistanceMask = (uint64_t{1} << fast::kDistanceRootBits) - 1;

// The fast loop's bit budget. A refill leaves at least 56 bits counted, and
// the whole 64-bit buffer holds the stream's next bits.
constexpr uint32_t kRefilledBits = 56;
constexpr uint32_t kBufferBits = 64;
constexpr uint32_t kMaxCodeBits = 15;
constexpr uint32_t kMaxLengthExtraBits = 5;
constexpr uint32_t kMaxDistanceExtraBits = 13;
constexpr uint32_t kMatchBits = kMaxCodeBits + kMaxLengthExtraBits + kMaxCodeBits + kMaxDistanceExtraBits;
// A length and a distance with their extra bits from one refill...
static_assert(kMatchBits <= kRefilledBits);
// ...and the next symbol's root looked up in what the buffer holds past them.
static_assert(kMatchBits + fast::kLiteralRootBits <= kBufferBits);
// Four literals of root codes, and the fifth symbol's root looked up.
static_assert(5 * fast::kLiteralRootBits <= kRefilledBits);
// A refill takes at most 7 bytes: the iterations the input allows are counted by that.
static_assert(kRefilledBits / 8 == 7);

FastCodes CodesOf(const BlockState& b) { return {b.fastTables, b.fastTables + fast::kDistanceTableOffset}; }

// The reader's state after the end-of-block code just consumed: H is where
// the code starts plus the wider of the reader's root and the code, or what
// the header asked for (engine.h).
void SetEndOfBlockSlack(Engine& e) {
  const BlockState& b = e.block;
  const uint64_t end = BitsConsumed(e);
  const uint64_t start = end - b.endOfBlockBits;
  const uint64_t reach = std::max(start + std::max(b.readerLiteralBits, b.endOfBlockBits), b.headerReach);
  e.slack = static_cast<uint32_t>(reach - end);
}

// Resolves a length's or distance's entry through a link; the buffer holds
// the bits.
inline uint32_t Follow(Hot& h, const uint32_t* table, uint32_t entry) {
  h.Consume(fast::DropBits(entry));
  return table[fast::Value(entry) + (h.bitbuf & ((uint64_t{1} << fast::CodeBits(entry)) - 1))];
}

// Takes a length's or distance's bits (code and extra bits in one drop)
// and returns its value.
inline uint32_t TakeValue(Hot& h, uint32_t entry) {
  const uint64_t saved = h.bitbuf;
  const uint32_t drop = fast::DropBits(entry);
  h.Consume(drop);
  return fast::Value(entry) + static_cast<uint32_t>((saved & ((uint64_t{1} << drop) - 1)) >> fast::CodeBits(entry));
}

// One symbol near the window's end; the bit buffer holds at least 57 bits
// of data.
Step CarefulSymbol(Engine& e, Hot& h, const FastCodes& c) {
  uint32_t entry = c.literals[h.bitbuf & kLiteralMask];
  if (entry & fast::kLink) entry = Follow(h, c.literals, entry);
  if (entry & fast::kLiteral) {
    h.Consume(fast::DropBits(entry));
    h.window[h.wp++] = static_cast<uint8_t>(fast::Value(entry));
    if (h.wp == kWindowSize && !WindowFull(e, h)) return Step::Stop;
    return Step::Next;
  }
  if (entry & fast::kExceptional) {
    if (!(entry & fast::kEndOfBlock)) return Step::Invalid;
    h.Consume(fast::DropBits(entry));
    return Step::EndOfBlock;
  }
  const uint32_t length = TakeValue(h, entry);
  uint32_t dentry = c.distances[h.bitbuf & kDistanceMask];
  if (dentry & fast::kLink) dentry = Follow(h, c.distances, dentry);
  if (dentry & fast::kExceptional) return Step::Invalid;
  const uint32_t distance = TakeValue(h, dentry);
  if (TooFarBack(h, distance)) return Step::Invalid;
  RecordCopy(e, h, distance, length);
  if (!CopyNearWindowEnd(e, h, distance, length)) return Step::Stop;
  return Step::Next;
}

enum class FastEnd { Edge, EndOfBlock, Invalid, MatchAtWindowEnd };

// The fast loop proper: runs while the input buffer has a word to refill
// from and the window has room for four literals, with its state in
// locals (the compiler keeps them in registers only if their address never
// escapes).
inline __attribute__((always_inline)) FastEnd FastLoopBody(Engine& e, Hot& h, const FastCodes& c,
                                                          uint32_t& matchLength, uint32_t& matchDistance) {
  uint64_t bitbuf = h.bitbuf;
  // Only the low 8 bits count: whole entries are subtracted (their low 8
  // bits are the bits to drop), which saves masking them.
  uint32_t bitsleft = h.bitsleft;
  const uint8_t* in = h.in;
  uint8_t* out = h.window + h.wp;
  const uint8_t* const inLimit = e.inEnd - kFastInputBytes;
  const uint8_t* const outLimit = h.window + kFastLiteralLimit;
  uint8_t* const windowEnd = h.window + kWindowSize;
  // An iteration takes at most 7 input bytes: this many iterations from
  // here stay within the input. The window is checked at every iteration
  // (room for four literals) and by every match (its own end).
  const auto Budget = [&] {
    if (in > inLimit || out > outLimit) return size_t{0};
    return static_cast<size_t>(inLimit - in) / 7 + 1;
  };
  // A copy whose source starts below `validBelow` is invalid data; one
  // below `recordBelow` is recorded. One compare looks for both.
  const auto below = [&](int64_t before) {
    return before < -static_cast<int64_t>(reinterpret_cast<uintptr_t>(h.window))
               ? uintptr_t{0}
               : reinterpret_cast<uintptr_t>(h.window) + static_cast<uintptr_t>(before);
  };
  const uintptr_t recordBelow = below(h.recordBefore);
  const uintptr_t validBelow = below(h.validBefore);
  const uintptr_t checkBelow = std::max(recordBelow, validBelow);
  const uint32_t* const literals = c.literals;
  const uint32_t* const distances = c.literals + fast::kDistanceTableOffset;
  FastEnd end = FastEnd::Edge;

  // Refills to 56..63 bits with one word read. The bits above `bitsleft`
  // are zero or already the stream's next bits, so OR-ing the word in is
  // right either way. Shifts by `bitsleft` or an entry take the count's low
  // 6 bits, as the processor does.
#define SEEKOPT_REFILL()                    \
  do {                                      \
    bitbuf |= Load8(in) << (bitsleft & 63); \
    in += 7 - ((bitsleft >> 3) & 7);        \
    bitsleft |= 56;                         \
  } while (0)
#define SEEKOPT_CONSUME(entry_) \
  do {                          \
    bitbuf >>= ((entry_)&63);   \
    bitsleft -= (entry_);       \
  } while (0)
#define SEEKOPT_EXTRA(saved_, entry_) \
  static_cast<uint32_t>(((saved_) & ((uint64_t{1} << fast::DropBits(entry_)) - 1)) >> fast::CodeBits(entry_))

  SEEKOPT_REFILL();
  uint32_t entry = literals[bitbuf & kLiteralMask];
  for (size_t budget = Budget(); budget > 0; budget = Budget()) {
    do {
      // 56 bits or more: a literal/length, its extra bits, a distance and its
      // extra bits take at most 48. The next symbol's entry is looked up as
      // soon as its bits are at the bottom of the buffer (the buffer's data
      // goes past `bitsleft`, up to its top bit, since the last refill).
      SEEKOPT_REFILL();
      if (entry & fast::kLiteral) {
        // Literals come in runs: up to four from one refill (root codes of at
        // most 11 bits).
        SEEKOPT_CONSUME(entry);
        *out++ = static_cast<uint8_t>(fast::Value(entry));
        entry = literals[bitbuf & kLiteralMask];
        if (entry & fast::kLiteral) {
          SEEKOPT_CONSUME(entry);
          *out++ = static_cast<uint8_t>(fast::Value(entry));
          entry = literals[bitbuf & kLiteralMask];
          if (entry & fast::kLiteral) {
            SEEKOPT_CONSUME(entry);
            *out++ = static_cast<uint8_t>(fast::Value(entry));
            entry = literals[bitbuf & kLiteralMask];
            if (entry & fast::kLiteral) {
              SEEKOPT_CONSUME(entry);
              *out++ = static_cast<uint8_t>(fast::Value(entry));
              entry = literals[bitbuf & kLiteralMask];
            }
          }
        }
        continue;
      }
      if (entry & fast::kExceptional) {
        if (entry & fast::kLink) {
          SEEKOPT_CONSUME(entry);
          entry = literals[fast::Value(entry) + (bitbuf & ((uint64_t{1} << fast::CodeBits(entry)) - 1))];
          if (entry & fast::kLiteral) {
            SEEKOPT_CONSUME(entry);
            *out++ = static_cast<uint8_t>(fast::Value(entry));
            entry = literals[bitbuf & kLiteralMask];
            continue;
          }
        }
        if (entry & fast::kExceptional) {
          if (entry & fast::kEndOfBlock) {
            SEEKOPT_CONSUME(entry);
            end = FastEnd::EndOfBlock;
          } else {
            end = FastEnd::Invalid;
          }
          goto done;
        }
      }
      // A length: code and extra bits in one drop.
      uint64_t saved = bitbuf;
      SEEKOPT_CONSUME(entry);
      const uint32_t length = fast::Value(entry) + SEEKOPT_EXTRA(saved, entry);
      uint32_t dentry = distances[bitbuf & kDistanceMask];
      if (dentry & fast::kExceptional) {
        if (dentry & fast::kLink) {
          SEEKOPT_CONSUME(dentry);
          dentry = distances[fast::Value(dentry) + (bitbuf & ((uint64_t{1} << fast::CodeBits(dentry)) - 1))];
        }
        if (dentry & fast::kExceptional) {
          end = FastEnd::Invalid;
          goto done;
        }
      }
      saved = bitbuf;
      SEEKOPT_CONSUME(dentry);
      const uint32_t distance = fast::Value(dentry) + SEEKOPT_EXTRA(saved, dentry);
      entry = literals[bitbuf & kLiteralMask];
      if (reinterpret_cast<uintptr_t>(out) - distance < checkBelow) [[unlikely]] {
        if (reinterpret_cast<uintptr_t>(out) - distance < validBelow) {
          end = FastEnd::Invalid;
          goto done;
        }
        h.bitbuf = bitbuf;
        h.bitsleft = bitsleft & 0xFF;
        h.in = in;
        h.wp = static_cast<uint32_t>(out - h.window);
        RecordCopy(e, h, distance, length);
      }
      if (out + length >= windowEnd) [[unlikely]] {
        matchLength = length;
        matchDistance = distance;
        end = FastEnd::MatchAtWindowEnd;
        goto done;
      }
      CopyMatchFast(out, distance, length);
      out += length;
    } while (--budget > 0 && out <= outLimit);
  }
done:
#undef SEEKOPT_REFILL
#undef SEEKOPT_CONSUME
#undef SEEKOPT_EXTRA

  h.bitbuf = bitbuf;
  h.bitsleft = bitsleft & 0xFF;
  h.in = in;
  h.wp = static_cast<uint32_t>(out - h.window);
  return end;
}

FastEnd FastLoopPlain(Engine& e, Hot& h, const FastCodes& c, uint32_t& length, uint32_t& distance) {
  return FastLoopBody(e, h, c, length, distance);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same loop with BMI2's shifts and masks, which take their count from
// any register and leave the flags alone; chosen when the processor has them.
__attribute__((target("bmi,bmi2"))) FastEnd FastLoopBmi2(Engine& e, Hot& h, const FastCodes& c, uint32_t& length,
                                                         uint32_t& distance) {
  return FastLoopBody(e, h, c, length, distance);
}
inline FastEnd FastLoop(Engine& e, Hot& h, const FastCodes& c, uint32_t& length, uint32_t& distance) {
  return __builtin_cpu_supports("bmi2") ? FastLoopBmi2(e, h, c, length, distance)
                                        : FastLoopPlain(e, h, c, length, distance);
}
#else
inline FastEnd FastLoop(Engine& e, Hot& h, const FastCodes& c, uint32_t& length, uint32_t& distance) {
  return FastLoopPlain(e, h, c, length, distance);
}
#endif

// Decodes with the fast tables until the block ends, the sink stops, or
// the data is about to run out (`handOver`: the exact loop goes on from the
// next symbol).
Result FastSymbols(Engine& e, bool& handOver) {
  BlockState& b = e.block;
  const FastCodes c = CodesOf(b);
  Hot h(e);
  if (b.matchLeft > 0) {
    const uint32_t length = b.matchLeft;
    b.matchLeft = 0;
    if (!CopyNearWindowEnd(e, h, b.matchDistance, length)) {
      h.Save(e);
      return Result::SinkStop;
    }
  }
  for (;;) {
    if (h.in + kFastInputBytes <= e.inEnd && h.wp <= kFastLiteralLimit) {
      b.slackKnown = false;
      uint32_t length = 0, distance = 0;
      const FastEnd end = FastLoop(e, h, c, length, distance);
      if (end == FastEnd::MatchAtWindowEnd) {
        if (!CopyNearWindowEnd(e, h, distance, length)) {
          h.Save(e);
          return Result::SinkStop;
        }
        continue;
      }
      if (end == FastEnd::Invalid) {
        h.Save(e);
        return Result::InvalidData;
      }
      if (end == FastEnd::EndOfBlock) {
        h.Save(e);
        SetEndOfBlockSlack(e);
        return Result::Done;
      }
    }

    // Near the window's end or the input buffer's: a symbol at a time, the
    // buffer topped up byte by byte. Once the data would run out within a
    // symbol's reach, the exact loop takes over.
    h.Save(e);
    FillBits(e);
    if (e.fillerBytes > 0) {
      handOver = true;
      return Result::Done;
    }
    h.Load(e);
    const Step step = CarefulSymbol(e, h, c);
    b.slackKnown = false;
    if (step != Step::Next) {
      h.Save(e);
      if (step == Step::EndOfBlock) SetEndOfBlockSlack(e);
      return StepResult(step);
    }
  }
}

// ---- Exact loop ----

struct Codes {
  const DecodeEntry* literals;
  const DecodeEntry* distances;
  uint32_t literalBits;
  uint32_t distanceBits;
};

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

// Decodes one symbol, every request as the reader makes it; the bit buffer
// holds at least 48 bits. In the roomy case the window has room for a
// longest match and its word of overrun, so neither the window's end nor a
// flush needs a look.
template <bool kRoomy>
inline __attribute__((always_inline)) Step ExactSymbol(Engine& e, Hot& h, const Codes& c) {
  const DecodeEntry* entry = &c.literals[h.bitbuf & ((uint64_t{1} << c.literalBits) - 1)];
  h.Need(c.literalBits);
  if (entry->tag > kTagLiteral && !(entry = Resolve(h, entry))) return Step::Invalid;
  h.Drop(entry->bits);

  if (entry->tag == kTagLiteral) {
    h.window[h.wp++] = static_cast<uint8_t>(entry->value);
    if constexpr (!kRoomy) {
      if (h.wp == kWindowSize && !WindowFull(e, h)) return Step::Stop;
    }
    return Step::Next;
  }
  if (entry->tag == kTagEndOfBlock) return Step::EndOfBlock;

  // Length, then distance.
  uint32_t extra = entry->tag;
  h.Need(extra);
  const uint32_t length = entry->value + static_cast<uint32_t>(LowBits(h.bitbuf, extra));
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

  if (TooFarBack(h, distance)) return Step::Invalid;
  RecordCopy(e, h, distance, length);
  if constexpr (kRoomy) {
    CopyMatchFast(h.window + h.wp, distance, length);
    h.wp += length;
  } else {
    if (!CopyNearWindowEnd(e, h, distance, length)) return Step::Stop;
  }
  return Step::Next;
}

Result ExactSymbols(Engine& e) {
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
    // Roomy: 8 readable bytes for a word refill (a symbol takes at most 48
    // bits, so the data cannot run out within it) and room in the window.
    const uint8_t* const inEnd = e.inEnd;
    while (h.in + 8 <= inEnd && h.wp <= kFastWindowLimit) {
      h.bitbuf = LowBits(h.bitbuf, h.bitsleft) | Load8(h.in) << h.bitsleft;
      h.in += (63 - h.bitsleft) >> 3;
      h.bitsleft |= 56;
      step = ExactSymbol<true>(e, h, codes);
      if (step != Step::Next) goto done;
    }
    // A byte at a time, the input's end and the window's end in view.
    h.Save(e);
    FillBits(e);
    if (InputExhausted(e)) return Result::InputExhausted;
    h.Load(e);
    step = ExactSymbol<false>(e, h, codes);
    if (step != Step::Next) break;
  }
done:
  h.Save(e);
  return StepResult(step);
}

}  // namespace

void FixedCodeLengths(uint16_t (&literal)[kFixedLiteralCount], uint16_t (&distance)[kFixedDistanceCount]) {
  std::fill(literal, literal + 144, 8);
  std::fill(literal + 144, literal + 256, 9);
  std::fill(literal + 256, literal + 280, 7);
  std::fill(literal + 280, literal + kFixedLiteralCount, 8);
  std::fill(distance, distance + kFixedDistanceCount, 5);
}

Result PrepareExactTables(Engine& e) {
  BlockState& b = e.block;
  if (b.literals) return Result::Done;
  if (b.fixedCodes) {
    uint16_t literal[kFixedLiteralCount], distance[kFixedDistanceCount];
    FixedCodeLengths(literal, distance);
    if (!e.fixedLiteral) {
      int32_t bits = kFixedLiteralLookupBits;
      const TableResult r =
          BuildDecodeTable(literal, kFixedLiteralCount, 257, kLengthBase, kLengthExtra, &e.fixedLiteral, &bits);
      if (r != TableResult::Complete) {
        e.fixedLiteral = nullptr;
        return r == TableResult::NoMemory ? Result::FixedTableNoMemory : Result::InvalidData;
      }
      e.fixedLiteralBits = bits;
    }
    if (!e.fixedDistance) {
      int32_t bits = kFixedDistanceLookupBits;
      const TableResult r =
          BuildDecodeTable(distance, kFixedDistanceCount, 0, kDistanceBase, kDistanceExtra, &e.fixedDistance, &bits);
      if (r != TableResult::Complete && r != TableResult::Incomplete) {
        e.fixedDistance = nullptr;
        return r == TableResult::NoMemory ? Result::FixedTableNoMemory : Result::InvalidData;
      }
      e.fixedDistanceBits = bits;
    }
    b.literals = e.fixedLiteral;
    b.distances = e.fixedDistance;
    b.literalBits = e.fixedLiteralBits;
    b.distanceBits = e.fixedDistanceBits;
    return Result::Done;
  }
  // The lengths were accepted by the fast tables' builder, which accepts
  // what this one does; only memory can fail here.
  int32_t literalBits = kLiteralLookupBits;
  TableResult r =
      BuildDecodeTable(e.codeLengths, b.literalCount, 257, kLengthBase, kLengthExtra, &e.dynamicLiteral, &literalBits);
  if (r != TableResult::Complete || !e.dynamicLiteral) return Result::InvalidData;
  int32_t distanceBits = kDistanceLookupBits;
  r = BuildDecodeTable(e.codeLengths + b.literalCount, b.distanceCount, 0, kDistanceBase, kDistanceExtra,
                       &e.dynamicDistance, &distanceBits);
  if (r != TableResult::Complete && r != TableResult::Incomplete) return Result::InvalidData;
  b.literals = e.dynamicLiteral;
  b.distances = e.dynamicDistance;
  b.literalBits = literalBits;
  b.distanceBits = distanceBits;
  return Result::Done;
}

Result DecodeSymbols(Engine& e) {
  BlockState& b = e.block;
  if (!b.exact) {
    bool handOver = false;
    const Result r = FastSymbols(e, handOver);
    if (!handOver) return r;
    // The exact loop goes on at a symbol's start. When symbols were decoded
    // fast, what the reader has asked for is unknown but within the data,
    // and its first root request makes it exact again (engine.h).
    if (!b.slackKnown) {
      const uint64_t consumed = BitsConsumed(e);
      e.slack = b.headerReach > consumed ? static_cast<uint32_t>(b.headerReach - consumed) : 0;
    }
    b.exact = true;
  }
  const Result r = PrepareExactTables(e);
  if (r != Result::Done) return r;
  return ExactSymbols(e);
}

}  // namespace inflater::detail
