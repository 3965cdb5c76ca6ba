// The fast tables: their fixed sizes are the largest any accepted code
// needs, every code decodes to its symbol after exactly its bits, and a set
// of lengths is accepted exactly when the reference tables accept it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <vector>

#include "inflate/fast_tables.h"
#include "inflate/tables.h"
#include "support/bit_writer.h"

using namespace inflater;
using namespace inflater::fast;
using testing_support::CanonicalCodes;

namespace {

// The largest table (root plus sub-tables) over every code of at most `n`
// symbols and 15 bits with a root of `root` bits; complete codes only unless
// `incomplete`. Only codes longer than the root open sub-tables, and they
// come last in canonical order, so a table is fixed by how many codes of
// each length above the root there are: they fill the root's slots from one
// end, a sub-table per slot, and a sub-table's size is 2^(L - root) for the
// length L of the last code in it. The program walks those codes length by
// length, one code at a time, keeping for each state (codes used, sub-tables
// closed, the open sub-table's filling) the largest total. A complete code
// must fill the root's remaining slots with shorter codes: at least as many
// as the binary digits set in their number.
uint32_t LargestTable(uint32_t n, uint32_t root, bool incomplete) {
  const uint32_t maxCap = 1u << (15 - root);
  const auto at = [&](uint32_t u, uint32_t used, uint32_t groups) { return (u * (n + 1) + used) * (n + 1) + groups; };
  std::vector<int32_t> best(static_cast<size_t>(maxCap) * (n + 1) * (n + 1), -1);
  best[at(0, 0, 0)] = 0;
  int32_t answer = 0;
  for (uint32_t len = root + 1; len <= 15; len++) {
    const uint32_t cap = 1u << (len - root);
    for (uint32_t used = 0; used <= n; used++) {
      for (uint32_t u = 0; u < cap; u++) {
        for (uint32_t groups = 0; groups <= n; groups++) {
          const int32_t v = best[at(u, used, groups)];
          if (v < 0) continue;
          if (u == 0) {
            // Stop here: every sub-table full.
            const uint32_t slots = (1u << root) - groups;
            if (incomplete || used + static_cast<uint32_t>(std::popcount(slots)) <= n) answer = std::max(answer, v);
          }
          if (used == n) continue;
          // One more code of this length.
          if (u + 1 == cap) {
            int32_t& next = best[at(0, used + 1, groups + 1)];
            next = std::max(next, v + static_cast<int32_t>(cap));
          } else {
            int32_t& next = best[at(u + 1, used + 1, groups)];
            next = std::max(next, v);
            // Stop after it, its sub-table left part empty.
            if (incomplete) answer = std::max(answer, v + static_cast<int32_t>(cap));
          }
        }
      }
    }
    if (len == 15) break;
    // To the next length: the open sub-table's filling counts in halves.
    std::vector<int32_t> next(best.size(), -1);
    for (uint32_t u = 0; u < cap; u++)
      for (uint32_t used = 0; used <= n; used++)
        for (uint32_t groups = 0; groups <= n; groups++) next[at(2 * u, used, groups)] = best[at(u, used, groups)];
    best.swap(next);
  }
  return (1u << root) + static_cast<uint32_t>(answer);
}

TEST(FastTables, SizesAreTheLargestAnyAcceptedCodeNeeds) {
  EXPECT_EQ(kLiteralTableSize, LargestTable(288, kLiteralRootBits, false));
  EXPECT_EQ(kDistanceTableSize, LargestTable(32, kDistanceRootBits, true));
  EXPECT_LE(LargestTable(32, kDistanceRootBits, false), kDistanceTableSize);
  EXPECT_EQ(kCodeLengthTableSize, 1u << kCodeLengthRootBits);
}

// A code of `codes` lengths of at most 15 bits made by splitting leaves of
// a tree; complete unless some leaves are dropped.
std::vector<uint16_t> RandomCode(std::mt19937& rng, size_t codes, uint32_t deep) {
  std::vector<uint16_t> depth = {0};
  while (depth.size() < codes) {
    size_t i = rng() % depth.size();
    if (rng() % 100 < deep) i = static_cast<size_t>(std::max_element(depth.begin(), depth.end()) - depth.begin());
    if (depth[i] >= 15) continue;
    depth[i]++;
    depth.push_back(depth[i]);
  }
  return depth;
}

// Walks the table with a code's bits (first bit first): the entry reached
// and the bits it and any link drop, without extra bits.
uint32_t Walk(const std::vector<uint32_t>& table, uint32_t rootBits, uint32_t code, uint32_t length,
              uint32_t& bits) {
  uint32_t stream = 0;
  for (uint32_t i = 0; i < length; i++) stream |= ((code >> (length - 1 - i)) & 1) << i;
  uint32_t entry = table[stream & ((1u << rootBits) - 1)];
  bits = 0;
  if (entry & kLink) {
    bits = DropBits(entry);
    stream >>= bits;
    entry = table[Value(entry) + (stream & ((1u << CodeBits(entry)) - 1))];
  }
  bits += CodeBits(entry);
  return entry;
}

void ExpectEveryCodeDecodes(const std::vector<uint16_t>& lengths, Alphabet alphabet) {
  std::vector<uint32_t> table(4096);
  const BuildResult r =
      BuildFastTable(lengths.data(), static_cast<uint32_t>(lengths.size()), alphabet, table.data(), 4096);
  ASSERT_EQ(r.built, Built::Table);
  const auto codes = CanonicalCodes(lengths);
  for (uint32_t sym = 0; sym < lengths.size(); sym++) {
    if (!lengths[sym]) continue;
    SCOPED_TRACE(sym);
    uint32_t bits = 0;
    const uint32_t entry = Walk(table, r.rootBits, codes[sym], lengths[sym], bits);
    if (entry != kInvalid) {
      EXPECT_EQ(bits, lengths[sym]);
    }
    if (alphabet == Alphabet::CodeLength) {
      EXPECT_EQ(Value(entry), sym);
    } else if (alphabet == Alphabet::LiteralLength && sym < 256) {
      EXPECT_EQ(entry & kLiteral, kLiteral);
      EXPECT_EQ(static_cast<uint8_t>(Value(entry)), sym);
    } else if (alphabet == Alphabet::LiteralLength && sym == 256) {
      EXPECT_EQ(entry & (kExceptional | kEndOfBlock), kExceptional | kEndOfBlock);
    } else if ((alphabet == Alphabet::LiteralLength && sym >= 286) || (alphabet == Alphabet::Distance && sym >= 30)) {
      EXPECT_EQ(entry, kInvalid);
    } else {
      EXPECT_EQ(entry & (kExceptional | kLiteral), 0u);
      EXPECT_GE(DropBits(entry), CodeBits(entry));
    }
  }
}

TEST(FastTables, EveryCodeDecodesToItsSymbol) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE(round);
    const bool literal = round % 2 == 0;
    const size_t n = literal ? 257 + rng() % 32 : 1 + rng() % 32;
    std::vector<uint16_t> code = RandomCode(rng, std::min<size_t>(n, 2 + rng() % n), rng() % 60);
    std::vector<uint16_t> lengths(n, 0);
    std::copy(code.begin(), code.end(), lengths.begin());
    std::shuffle(lengths.begin(), lengths.end(), rng);
    if (!literal && rng() % 2) lengths[rng() % n] = 0;  // incomplete: accepted for distances
    if (std::count(lengths.begin(), lengths.end(), 0) == static_cast<long>(n)) continue;
    ExpectEveryCodeDecodes(lengths, literal ? Alphabet::LiteralLength : Alphabet::Distance);
  }
}

// Acceptance as the reference tables decide it: a literal/length or
// code-length code complete or a lone 1-bit code, a distance code anything
// but over-subscribed.
TEST(FastTables, AcceptsWhatTheReferenceTablesAccept) {
  std::mt19937 rng(5);
  static const uint16_t kBases[32] = {};
  static const uint16_t kExtras[32] = {};
  for (int round = 0; round < 3000; round++) {
    SCOPED_TRACE(round);
    const auto alphabet = static_cast<Alphabet>(round % 3);
    const size_t n = alphabet == Alphabet::LiteralLength ? 257 + rng() % 32 : alphabet == Alphabet::Distance ? 1 + rng() % 32 : 19;
    const uint32_t maxLength = alphabet == Alphabet::CodeLength ? 7 : 15;
    std::vector<uint16_t> lengths(n, 0);
    const size_t used = rng() % 4 == 0 ? rng() % 3 : rng() % (n + 1);
    for (size_t i = 0; i < used; i++) lengths[rng() % n] = static_cast<uint16_t>(1 + rng() % maxLength);
    if (rng() % 2) {  // often a complete code, sometimes with one length nudged
      std::vector<uint16_t> code = RandomCode(rng, std::min<size_t>(n, 1 + rng() % n), rng() % 40);
      if (*std::max_element(code.begin(), code.end()) > maxLength) continue;
      std::fill(lengths.begin(), lengths.end(), 0);
      std::copy(code.begin(), code.end(), lengths.begin());
      if (rng() % 3 == 0) lengths[rng() % code.size()] += static_cast<uint16_t>(rng() % 3) - 1;
      std::shuffle(lengths.begin(), lengths.end(), rng);
    }
    if (*std::max_element(lengths.begin(), lengths.end()) > maxLength) continue;

    DecodeEntry* reference = nullptr;
    int32_t bits = 9;
    const uint16_t s = alphabet == Alphabet::LiteralLength ? 257 : alphabet == Alphabet::Distance ? 0 : 19;
    const TableResult r = BuildDecodeTable(lengths.data(), static_cast<uint16_t>(n), s, kBases, kExtras, &reference, &bits);
    const bool empty = std::count(lengths.begin(), lengths.end(), 0) == static_cast<long>(n);
    bool accepted = r == TableResult::Complete && !empty;
    if (alphabet == Alphabet::Distance) accepted = r == TableResult::Complete || r == TableResult::Incomplete;
    if (r <= TableResult::Incomplete) FreeDecodeTable(reference);

    std::vector<uint32_t> table(4096);
    const BuildResult f = BuildFastTable(lengths.data(), static_cast<uint32_t>(n), alphabet, table.data(), 4096);
    EXPECT_EQ(f.built != Built::Invalid, accepted);
    EXPECT_EQ(f.built == Built::Empty, accepted && empty);
  }
}

}  // namespace
