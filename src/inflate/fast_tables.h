// Decoding tables of the fast codes loop: one 32-bit entry per slot, a root
// level indexed by the next `rootBits` bits of the stream and one level of
// sub-tables behind it, laid out in arrays of fixed size inside the engine
// (nothing is allocated per block).
//
// Entry:
//   bits 0-7    bits to drop for this slot: the code's bits at this level,
//               plus a length's or distance's extra bits, so that one drop
//               covers both; a link drops the root's index bits (never more
//               than 20, so bits 5-7 are clear and a shift by the whole
//               entry's low 6 bits drops them)
//   bits 8-11   the code's bits at this level: the extra bits start there;
//               a link: the sub-table's index bits
//   bit 13      end of block
//   bit 14      link to a sub-table
//   bit 15      exceptional: a link, the end of block, or no code
//   bits 16-31  base length, base distance or code-length symbol; a link:
//               the sub-table's offset; a literal: bit 31 set, the byte in
//               bits 16-23
//
// Table sizes. The root always has 2^rootBits slots, so that the decoder's
// masks are constants; a sub-table opened by a code of length len gets the
// fewest index bits that the codes still to place, in canonical order, fill
// (or that reach the longest code). The largest
// total over every code the decoder accepts is found by the dynamic program
// in tests/inflate/fast_tables_test.cpp (which checks these figures), in the
// way zlib's ENOUGH figures are found (for complete codes it gives the same
// figures as zlib's enough program):
//   literal/length: up to 288 symbols, codes of at most 15 bits, complete
//   (a lone 1-bit code needs no sub-table), root 11 bits: 2342 slots;
//   distance: up to 32 symbols, at most 15 bits, complete or not (an
//   incomplete distance code is accepted), root 8 bits: 534 slots, reached
//   by an incomplete code (a complete one needs at most 402);
//   code lengths: at most 7 bits, root 7: 128 slots.
#pragma once

#include <cstdint>

namespace inflater::fast {

constexpr uint32_t kLiteral = 0x80000000u;
constexpr uint32_t kExceptional = 0x8000u;
constexpr uint32_t kLink = 0x4000u;
constexpr uint32_t kEndOfBlock = 0x2000u;
constexpr uint32_t kInvalid = kExceptional;  // exceptional, neither link nor end of block

constexpr uint32_t kLiteralRootBits = 11;
constexpr uint32_t kDistanceRootBits = 8;
constexpr uint32_t kCodeLengthRootBits = 7;
constexpr uint32_t kLiteralTableSize = 2342;
constexpr uint32_t kDistanceTableSize = 534;
constexpr uint32_t kCodeLengthTableSize = 128;
// Where a distance table starts after its literal/length table.
constexpr uint32_t kDistanceTableOffset = kLiteralTableSize;
// The fixed codes are no longer than the roots.
constexpr uint32_t kFixedLiteralTableSize = 1u << kLiteralRootBits;
constexpr uint32_t kFixedDistanceTableSize = 1u << kDistanceRootBits;

inline uint32_t DropBits(uint32_t entry) { return entry & 0xFF; }
inline uint32_t CodeBits(uint32_t entry) { return (entry >> 8) & 0xF; }
inline uint32_t Value(uint32_t entry) { return entry >> 16; }

enum class Alphabet { LiteralLength, Distance, CodeLength };

// What a set of code lengths gives.
enum class Built {
  Table,    // usable (an incomplete distance code included)
  Empty,    // every length 0: only acceptable for distances (no table)
  Invalid,  // over-subscribed, incomplete where that is not allowed, or empty where a code is needed
};

struct BuildResult {
  Built built;
  uint32_t rootBits;  // the root's index bits: kLiteralRootBits, kDistanceRootBits or kCodeLengthRootBits
  uint32_t slots;     // slots used, root and sub-tables
};

// Builds the table for `n` code lengths (each at most 15) into `table`, which
// has room for `capacity` slots. Acceptance: a literal/length or
// code-length code must be complete, except a lone 1-bit code; a distance
// code may be incomplete or empty. Patterns that are no code, and symbols
// that no stream may use (literal/length 286 and 287, distance 30 and 31),
// decode as invalid entries.
BuildResult BuildFastTable(const uint16_t* lengths, uint32_t n, Alphabet alphabet, uint32_t* table, uint32_t capacity);

}  // namespace inflater::fast
