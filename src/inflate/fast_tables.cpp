#include "inflate/fast_tables.h"

#include <algorithm>

namespace inflater::fast {

namespace {

constexpr uint32_t kMaxBits = 15;

// Literal/length symbols 257..285 and distance symbols 0..29.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The entry of `symbol` whose code has `bits` bits at its level.
uint32_t MakeEntry(Alphabet alphabet, uint32_t symbol, uint32_t bits) {
  const uint32_t code = bits << 8 | bits;
  switch (alphabet) {
    case Alphabet::LiteralLength:
      if (symbol < 256) return kLiteral | symbol << 16 | code;
      if (symbol == 256) return kExceptional | kEndOfBlock | code;
      if (symbol < 286) return uint32_t{kLengthBase[symbol - 257]} << 16 | (code + kLengthExtra[symbol - 257]);
      return kInvalid;
    case Alphabet::Distance:
      if (symbol < 30) return uint32_t{kDistanceBase[symbol]} << 16 | (code + kDistanceExtra[symbol]);
      return kInvalid;
    case Alphabet::CodeLength: return symbol << 16 | code;
  }
  return kInvalid;
}

}  // namespace

// Codes are placed in canonical order (by length, then symbol) while their
// bit-reversed value indexes the table, so that a code's first bit is the
// stream's next bit. Codes no longer than the root fill every root slot
// that starts with them; a longer code goes to the sub-table of its first
// rootBits bits, opened when the first code with those bits comes.
BuildResult BuildFastTable(const uint16_t* lengths, uint32_t n, Alphabet alphabet, uint32_t* table,
                           uint32_t capacity) {
  uint32_t count[kMaxBits + 1] = {};
  for (uint32_t i = 0; i < n; i++) count[lengths[i]]++;
  count[0] = 0;
  uint32_t longest = kMaxBits;
  while (longest > 0 && count[longest] == 0) longest--;
  if (longest == 0) return {alphabet == Alphabet::Distance ? Built::Empty : Built::Invalid, 0, 0};

  int32_t unused = 1;
  for (uint32_t len = 1; len <= longest; len++) {
    unused = 2 * unused - static_cast<int32_t>(count[len]);
    if (unused < 0) return {Built::Invalid, 0, 0};
  }
  const bool incomplete = unused > 0;
  if (incomplete && alphabet != Alphabet::Distance && longest != 1) return {Built::Invalid, 0, 0};

  const uint32_t rootBits = alphabet == Alphabet::CodeLength  ? kCodeLengthRootBits
                            : alphabet == Alphabet::Distance ? kDistanceRootBits
                                                             : kLiteralRootBits;
  const uint32_t rootSize = 1u << rootBits;
  if (rootSize > capacity) return {Built::Invalid, 0, 0};
  // Patterns that are no code keep the invalid entry.
  if (incomplete) std::fill(table, table + rootSize, kInvalid);

  uint32_t offset[kMaxBits + 2] = {};
  for (uint32_t len = 1; len <= kMaxBits; len++) offset[len + 1] = offset[len] + count[len];
  uint16_t symbols[320];
  for (uint32_t i = 0; i < n; i++)
    if (lengths[i] != 0) symbols[offset[lengths[i]]++] = static_cast<uint16_t>(i);

  uint32_t left[kMaxBits + 1];  // codes of each length not yet placed
  std::copy(count, count + kMaxBits + 1, left);
  uint32_t size = rootSize;
  uint32_t subPrefix = rootSize;  // root slot of the open sub-table (none yet)
  uint32_t subStart = 0;
  uint32_t subSize = 0;
  uint32_t reversed = 0;  // the current code, first bit in bit 0
  uint32_t placed = 0;
  for (uint32_t len = 1; len <= longest; len++) {
    for (uint32_t k = 0; k < count[len]; k++) {
      const uint32_t symbol = symbols[placed++];
      if (len <= rootBits) {
        const uint32_t entry = MakeEntry(alphabet, symbol, len);
        for (uint32_t i = reversed; i < rootSize; i += 1u << len) table[i] = entry;
      } else {
        const uint32_t prefix = reversed & (rootSize - 1);
        if (prefix != subPrefix) {
          // As few index bits as the codes still to come fill.
          uint32_t bits = len - rootBits;
          int32_t room = 1 << bits;
          while (bits + rootBits < longest) {
            room -= static_cast<int32_t>(left[bits + rootBits]);
            if (room <= 0) break;
            bits++;
            room <<= 1;
          }
          subPrefix = prefix;
          subStart = size;
          subSize = 1u << bits;
          size += subSize;
          // Cannot happen: the sizes in the header are the largest any code needs.
          if (size > capacity) return {Built::Invalid, 0, 0};
          if (incomplete) std::fill(table + subStart, table + size, kInvalid);
          table[prefix] = kExceptional | kLink | subStart << 16 | bits << 8 | rootBits;
        }
        const uint32_t entry = MakeEntry(alphabet, symbol, len - rootBits);
        for (uint32_t i = reversed >> rootBits; i < subSize; i += 1u << (len - rootBits)) table[subStart + i] = entry;
      }
      left[len]--;
      // Next code of this length, bit-reversed: add one at the code's last bit.
      uint32_t bit = 1u << (len - 1);
      while (reversed & bit) {
        reversed ^= bit;
        bit >>= 1;
      }
      reversed |= bit;
    }
  }
  return {Built::Table, rootBits, size};
}

}  // namespace inflater::fast
