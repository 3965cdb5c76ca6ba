// The table builder: results, root sizes, and that every code decodes to its
// symbol after exactly its length in bits.
#include <gtest/gtest.h>

#include <algorithm>

#include "inflate/tables.h"
#include "support/bit_writer.h"

using namespace inflater;
using testing_support::CanonicalCodes;

namespace {

// Slot count of the level that `level` heads, from its header (65536 is kept as 0).
uint32_t LevelSize(const DecodeEntry* level) { return level[-1].value == 0 ? 65536u : level[-1].value; }

// The 31 entries cover symbols s to s + 30, so the 288 fixed literal/length symbols with s = 257
// reach every one; distance builds with s = 0 reuse the same pair.
constexpr uint16_t kBases[31] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27, 31,
                                 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
// The builder copies entry sym - s into the tag of each symbol at or above s, which
// ExpectEveryCodeDecodes reads back.
constexpr uint16_t kExtras[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,  2, 2,
                                  3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};

// Walks the table with the bits of a code (first bit of the code first) and
// returns the slot reached and the bits dropped on the way.
const DecodeEntry* Walk(const DecodeEntry* table, int32_t rootBits, uint32_t code, uint32_t length, uint32_t& used) {
  uint64_t stream = 0;  // bit-reversed: the code's first bit at bit 0
  for (uint32_t i = 0; i < length; i++) stream |= uint64_t{(code >> (length - 1 - i)) & 1} << i;
  // The root level is indexed by the low rootBits bits, the code's first bits.
  const DecodeEntry* slot = &table[stream & ((1u << rootBits) - 1)];
  used = 0;
  // Any tag above kTagLiteral other than kTagInvalid is followed as a link: it drops its own bits,
  // and its tag minus kTagLinkBase is how many further bits index the sub-table.
  while (slot->tag > kTagLiteral && slot->tag != kTagInvalid) {
    used += slot->bits;
    stream >>= slot->bits;
    const uint32_t e = slot->tag - kTagLinkBase;
    slot = &slot->subTable[stream & ((1u << e) - 1)];
  }
  // The final slot's bits count too, so `used` equals the code length only if every level dropped
  // exactly its share.
  used += slot->bits;
  return slot;
}

// The builder may move the root from `preferred`, so `bits` is read back after the build and the
// walk uses the root actually built.
void ExpectEveryCodeDecodes(const std::vector<uint16_t>& lengths, uint16_t s, int32_t preferred) {
  DecodeEntry* table = nullptr;
  int32_t bits = preferred;
  const TableResult r =
      BuildDecodeTable(lengths.data(), static_cast<uint16_t>(lengths.size()), s, kBases, kExtras, &table, &bits);
  // Complete and Incomplete order below the failing results, so this accepts both.
  ASSERT_LE(r, TableResult::Incomplete);
  ASSERT_NE(table, nullptr);
  const auto codes = CanonicalCodes(lengths);
  for (size_t sym = 0; sym < lengths.size(); sym++) {
    if (!lengths[sym]) continue;
    SCOPED_TRACE(sym);
    uint32_t used = 0;
    const DecodeEntry* slot = Walk(table, bits, codes[sym], lengths[sym], used);
    EXPECT_EQ(used, lengths[sym]);
    // Below s a symbol is a literal (under 256) or the end of block (256); the code-length
    // alphabet, with s = 19, takes only the literal branch.
    if (sym < s) {
      EXPECT_EQ(slot->tag, sym < 256 ? kTagLiteral : kTagEndOfBlock);
      EXPECT_EQ(slot->value, sym);
    } else {
      EXPECT_EQ(slot->tag, kExtras[sym - s]);
      EXPECT_EQ(slot->value, kBases[sym - s]);
    }
  }
  FreeDecodeTable(table);
}

// Deflate's fixed literal/length lengths: 144/256 + 112/512 + 24/128 + 8/256 sums to exactly 1, so
// the code is complete.
std::vector<uint16_t> FixedLiteralLengths() {
  std::vector<uint16_t> l(288);
  std::fill(l.begin(), l.begin() + 144, 8);
  std::fill(l.begin() + 144, l.begin() + 256, 9);
  std::fill(l.begin() + 256, l.begin() + 280, 7);
  std::fill(l.begin() + 280, l.end(), 8);
  return l;
}

struct BuildCase {
  const char* name;
  std::vector<uint16_t> lengths;
  uint16_t s;
  bool withBases;
  int32_t preferredBits;
  TableResult result;
  int32_t rootBits;  // -1: not checked
  // Whether a successful build is expected to hand back a non-null table.
  bool table;
};

class BuildResults : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildResults, ResultAndRootSize) {
  const BuildCase& c = GetParam();
  // A non-null start means the all-zero case only passes if the builder itself writes null.
  DecodeEntry* table = reinterpret_cast<DecodeEntry*>(1);
  int32_t bits = c.preferredBits;
  const TableResult r =
      BuildDecodeTable(c.lengths.data(), static_cast<uint16_t>(c.lengths.size()), c.s, c.withBases ? kBases : nullptr,
                       c.withBases ? kExtras : nullptr, &table, &bits);
  EXPECT_EQ(r, c.result);
  if (c.rootBits >= 0) {
    EXPECT_EQ(bits, c.rootBits);
  }
  // Only these results leave a table behind; its header must give the root level 2^bits slots.
  if (r == TableResult::Complete || r == TableResult::Incomplete) {
    EXPECT_EQ(table != nullptr, c.table);
    if (table) {
      EXPECT_EQ(LevelSize(table), 1u << bits);
    }
    FreeDecodeTable(table);
  }
}

// For example {{0, 256}, {1, 1}} gives 256 zeros followed by one 1, 257 lengths in all.
std::vector<uint16_t> Repeat(std::initializer_list<std::pair<uint16_t, int>> runs) {
  std::vector<uint16_t> out;
  for (auto [len, n] : runs) out.insert(out.end(), static_cast<size_t>(n), len);
  return out;
}

// {1, 1, 2} oversubscribes (1/2 + 1/2 + 1/4 > 1) while {1, 2, 3} reaches only 7/8; 128 seven-bit
// or 256 eight-bit codes are complete, so the preferred root moves to the longest or shortest
// length.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildResults,
    ::testing::Values(
        BuildCase{"fixed_literals", FixedLiteralLengths(), 257, true, 7, TableResult::Complete, 7, true},
        BuildCase{"fixed_distances", Repeat({{5, 30}}), 0, true, 5, TableResult::Incomplete, 5, true},
        BuildCase{"single_one_bit_code", Repeat({{0, 256}, {1, 1}}), 257, true, 9, TableResult::Complete, 1, true},
        BuildCase{"over_subscribed", {1, 1, 2}, 19, false, 7, TableResult::BadLengths, -1, false},
        BuildCase{"incomplete", {1, 2, 3}, 19, false, 7, TableResult::Incomplete, 3, true},
        BuildCase{"root_lowered_to_longest", Repeat({{7, 128}}), 257, true, 9, TableResult::Complete, 7, true},
        BuildCase{"root_raised_to_shortest", Repeat({{8, 256}}), 257, true, 6, TableResult::Complete, 8, true},
        BuildCase{"all_zero", Repeat({{0, 30}}), 0, true, 6, TableResult::Complete, 0, false},
        BuildCase{"length_above_16", {3, 17, 3}, 19, false, 7, TableResult::BadLengths, 0, false},
        BuildCase{"symbol_needs_missing_bases", {1, 1}, 0, false, 7, TableResult::BadLengths, -1, false}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(BuildDecodeTable, EveryCodeDecodes) {
  ExpectEveryCodeDecodes(FixedLiteralLengths(), 257, 7);
  // Long codes under a 9-bit root: several levels deep.
  std::vector<uint16_t> deep = Repeat({{0, 257}});
  // Lengths 1 to 15 plus a second 15 sum to 1/2 + ... + 1/2^15 + 1/2^15 = 1.
  for (uint16_t len = 1; len <= 15; len++) deep.push_back(len);
  deep.push_back(15);  // completes the set
  deep.resize(288, 0);
  ExpectEveryCodeDecodes(deep, 257, 9);
  // 2/4 + 2/8 + 2/16 + 2/32 + 2/64 + 4/128 = 1: a complete code of 14 symbols.
  ExpectEveryCodeDecodes(Repeat({{2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 4}}), 19, 7);
}

TEST(BuildDecodeTable, UnusedPatternsDecodeAsInvalid) {
  // Fixed distances: 30 five-bit codes, patterns 11110 and 11111 unused.
  std::vector<uint16_t> l = Repeat({{5, 30}});
  DecodeEntry* t = nullptr;
  int32_t bits = 5;
  ASSERT_EQ(BuildDecodeTable(l.data(), 30, 0, kBases, kExtras, &t, &bits), TableResult::Incomplete);
  uint32_t used;
  EXPECT_EQ(Walk(t, bits, 0x1E, 5, used)->tag, kTagInvalid);
  EXPECT_EQ(Walk(t, bits, 0x1F, 5, used)->tag, kTagInvalid);
  FreeDecodeTable(t);

  // A single 1-bit code: the other 1-bit pattern is invalid.
  l = Repeat({{0, 256}, {1, 1}});
  // `bits` still holds 5 from the build above and serves as the preferred root; the lone code is
  // canonically 0, leaving pattern 1 unused.
  ASSERT_EQ(BuildDecodeTable(l.data(), 257, 257, kBases, kExtras, &t, &bits), TableResult::Complete);
  EXPECT_EQ(Walk(t, bits, 0, 1, used)->tag, kTagEndOfBlock);
  EXPECT_EQ(Walk(t, bits, 1, 1, used)->tag, kTagInvalid);
  FreeDecodeTable(t);
}

}  // namespace
