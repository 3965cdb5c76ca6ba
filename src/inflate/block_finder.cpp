#include "inflate/block_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace inflater {

namespace {

constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The bits of `data` from bit `at`, with zeros past its end.
struct Bits {
  std::span<const uint8_t> data;

  uint64_t Peek(uint64_t at) const {
    const uint64_t byte = at / 8;
    uint64_t v = 0;
    if (byte + 8 <= data.size()) {
      std::memcpy(&v, data.data() + byte, 8);
    } else if (byte < data.size()) {
      std::memcpy(&v, data.data() + byte, data.size() - byte);
    }
    return v >> (at % 8);  // 57 bits or more
  }
  uint32_t Get(uint64_t& at, uint32_t n) const {
    const auto v = static_cast<uint32_t>(Peek(at) & ((uint64_t{1} << n) - 1));
    at += n;
    return v;
  }
};

// Seven bits reversed.
struct Reversed7 {
  uint8_t of[128];
  Reversed7() {
    for (uint32_t v = 0; v < 128; v++) {
      uint32_t r = 0;
      for (uint32_t i = 0; i < 7; i++) r |= ((v >> i) & 1) << (6 - i);
      of[v] = static_cast<uint8_t>(r);
    }
  }
  uint8_t operator[](uint32_t v) const { return of[v]; }
};
const Reversed7 kReversed7;

// Whether `n` lengths of at most `longest` bits form a complete code.
bool Complete(const uint8_t* lengths, uint32_t n, uint32_t longest) {
  uint32_t count[16] = {};
  for (uint32_t i = 0; i < n; i++) count[lengths[i]]++;
  int32_t left = 1;
  for (uint32_t len = 1; len <= longest; len++) {
    left = 2 * left - static_cast<int32_t>(count[len]);
    if (left < 0) return false;
  }
  return left == 0;
}

// The header at bit `at`, whose beginning and code-length code have
// passed; `end` is the number of bits of data.
bool HeaderAt(const Bits& bits, uint64_t at, uint64_t end) {
  const uint64_t head = bits.Peek(at);
  const uint32_t literalCount = 257 + static_cast<uint32_t>((head >> 3) & 31);
  const uint32_t distanceCount = 1 + static_cast<uint32_t>((head >> 8) & 31);
  const uint32_t codeLengthCount = 4 + static_cast<uint32_t>((head >> 13) & 15);
  uint64_t pos = at + 17;
  uint8_t clLengths[19] = {};
  for (uint32_t i = 0; i < codeLengthCount; i++) clLengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(bits.Get(pos, 3));

  // The code-length code's table: 7 bits of the stream, first bit lowest.
  uint8_t symbolOf[128], lengthOf[128];
  uint32_t code = 0;
  for (uint32_t len = 1; len <= 7; len++) {
    for (uint32_t symbol = 0; symbol < 19; symbol++) {
      if (clLengths[symbol] != len) continue;
      const uint32_t reversed = kReversed7[code << (7 - len)];
      for (uint32_t slot = reversed; slot < 128; slot += 1u << len) {
        symbolOf[slot] = static_cast<uint8_t>(symbol);
        lengthOf[slot] = static_cast<uint8_t>(len);
      }
      code++;
    }
    code <<= 1;
  }

  // The lengths, each code's Kraft sum kept in 2^-15ths so that an
  // over-subscribed one fails at once.
  uint8_t lengths[320];
  const uint32_t total = literalCount + distanceCount;
  uint32_t kraft = 0;
  uint64_t buffer = bits.Peek(pos);  // at least 57 bits from pos
  uint32_t held = 57;
  for (uint32_t i = 0; i < total;) {
    if (held < 14) {
      if (pos > end) return false;
      buffer = bits.Peek(pos);
      held = 57;
    }
    const auto slot = static_cast<uint32_t>(buffer & 127);
    uint32_t used = lengthOf[slot];
    const uint32_t symbol = symbolOf[slot];
    uint32_t repeat = 1;
    uint8_t value = static_cast<uint8_t>(symbol);
    if (symbol >= 16) {
      static constexpr uint8_t kExtra[3] = {2, 3, 7};
      static constexpr uint8_t kBase[3] = {3, 3, 11};
      const uint32_t extra = kExtra[symbol - 16];
      repeat = kBase[symbol - 16] + static_cast<uint32_t>((buffer >> used) & ((1u << extra) - 1));
      used += extra;
      if (symbol == 16) {
        if (i == 0) return false;
        value = lengths[i - 1];
      } else {
        value = 0;
      }
      if (i + repeat > total) return false;
    }
    buffer >>= used;
    held -= used;
    pos += used;
    for (uint32_t k = 0; k < repeat; k++, i++) {
      if (i == literalCount) kraft = 0;
      lengths[i] = value;
      if (value) kraft += 0x8000u >> value;
    }
    if (kraft > 0x8000u) return false;
  }
  if (pos > end) return false;
  if (lengths[256] == 0 || !Complete(lengths, literalCount, 15)) return false;
  const uint8_t* distances = lengths + literalCount;
  if (Complete(distances, distanceCount, 15)) return true;
  // A lone distance code of one bit.
  uint32_t used = 0, longest = 0;
  for (uint32_t i = 0; i < distanceCount; i++) {
    used += distances[i] != 0;
    longest = std::max<uint32_t>(longest, distances[i]);
  }
  return used == 1 && longest == 1;
}

// The Kraft sums of four 3-bit code lengths, in 128ths: a complete
// code-length code sums to 128.
struct KraftTable {
  uint16_t sum[1 << 12];
  KraftTable() {
    for (uint32_t v = 0; v < (1u << 12); v++) {
      uint16_t total = 0;
      for (uint32_t i = 0; i < 4; i++) {
        const uint32_t len = (v >> (3 * i)) & 7;
        if (len) total = static_cast<uint16_t>(total + (128 >> len));
      }
      sum[v] = total;
    }
  }
};
const KraftTable kKraft;

// Which 13-bit beginnings can be such a header's: not final, dynamic (bits
// 0 0 1), at most 286 and 30 codes.
struct PrefixTable {
  bool ok[1 << 13];
  PrefixTable() {
    for (uint32_t v = 0; v < (1u << 13); v++) ok[v] = (v & 7) == 4 && ((v >> 3) & 31) <= 29 && ((v >> 8) & 31) <= 29;
  }
};
const PrefixTable kPrefix;

// Whether the code-length code at bit `at` (lengths of 3 bits, `count` of
// them) is complete: the cheap test that most positions fail.
bool CodeLengthCodeComplete(const Bits& bits, uint64_t at, uint32_t count) {
  const uint64_t first = bits.Peek(at) & ((uint64_t{1} << 36) - 1);  // up to 12 lengths
  uint32_t sum = kKraft.sum[first & 0xFFF] + kKraft.sum[(first >> 12) & 0xFFF] + kKraft.sum[first >> 24];
  if (count > 12) {
    const uint64_t rest = bits.Peek(at + 36) & ((uint64_t{1} << (3 * (count - 12))) - 1);
    sum += kKraft.sum[rest & 0xFFF] + kKraft.sum[rest >> 12];
  } else {
    // Lengths past the count were added too: take them off.
    const uint64_t extra = first >> (3 * count);
    sum -= kKraft.sum[extra & 0xFFF] + kKraft.sum[(extra >> 12) & 0xFFF] + kKraft.sum[extra >> 24];
  }
  return sum == 128;
}

}  // namespace

uint64_t FindDynamicBlock(std::span<const uint8_t> data, uint64_t fromBit, uint64_t toBit) {
  const Bits bits{data};
  const uint64_t end = 8 * uint64_t{data.size()};
  toBit = std::min(toBit, end);
  // The right beginning and a complete code-length code: the cheap tests,
  // which nearly every position fails.
  const auto candidate = [&](uint64_t at, uint64_t v) {
    if (!kPrefix.ok[v & 0x1FFF]) return false;
    return CodeLengthCodeComplete(bits, at + 17, 4 + static_cast<uint32_t>((v >> 13) & 15)) && HeaderAt(bits, at, end);
  };
  uint64_t at = fromBit;
  // A byte's eight positions from one word while the data lasts.
  for (; at < toBit && at % 8 != 0; at++)
    if (candidate(at, bits.Peek(at))) return at;
  for (; at + 8 <= toBit && at / 8 + 8 <= data.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, data.data() + at / 8, 8);
    // The beginnings of all eight at once, without a branch each.
    uint32_t maybe = 0;
    for (uint32_t i = 0; i < 8; i++) maybe |= uint32_t{kPrefix.ok[(word >> i) & 0x1FFF]} << i;
    for (; maybe != 0; maybe &= maybe - 1) {
      const auto i = static_cast<uint32_t>(std::countr_zero(maybe));
      if (candidate(at + i, word >> i)) return at + i;
    }
  }
  for (; at < toBit; at++)
    if (candidate(at, bits.Peek(at))) return at;
  return kNoBlock;
}

}  // namespace inflater
