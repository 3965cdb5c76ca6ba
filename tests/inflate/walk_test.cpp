// The reader's state at a block boundary shows how far the decoder looked
// ahead, and so how its lookup tables are laid out: with a literal/length
// code of two 1-bit codes, the distance code just before an end of block
// decides how many bytes are loaded. The engine's table builder is checked
// here against the reference, which works the layout out from the code
// counts alone, on many random distance codes of up to 15 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/bit_writer.h"
#include "support/engine_run.h"

using namespace testing_support;

namespace {

// Lengths of a random prefix code with `codes` codes of at most 15 bits,
// made by splitting leaves of a tree: evenly, along one branch, or mixed.
std::vector<uint16_t> RandomTree(std::mt19937& rng, size_t codes) {
  const uint32_t shape = rng() % 3;
  std::vector<uint16_t> depth = {0};
  size_t newest = 0;
  while (depth.size() < codes) {
    size_t i = newest;
    if (depth[i] >= 15 || shape == 0 || (shape == 2 && rng() % 2)) {
      do i = rng() % depth.size(); while (depth[i] >= 15);
    }
    depth[i]++;
    depth.push_back(depth[i]);
    newest = rng() % 2 ? i : depth.size() - 1;
  }
  return depth;
}

// Distance lengths for nd symbols: a complete code, or one with patterns
// left over. Symbols 0 to 3 (distances 1 to 4, no extra bits) get a shortest
// code, a longest code and two others; the rest go to random symbols.
std::vector<uint16_t> RandomDistances(std::mt19937& rng, size_t nd) {
  const size_t codes = 1 + rng() % nd;
  std::vector<uint16_t> depth = codes == 1 ? std::vector<uint16_t>{1} : RandomTree(rng, codes + rng() % 3);
  std::shuffle(depth.begin(), depth.end(), rng);
  depth.resize(codes);
  // Sometimes only a deep corner of the code space is used.
  const uint16_t deepest = *std::max_element(depth.begin(), depth.end());
  if (rng() % 3 == 0 && deepest < 15) {
    const uint16_t shift = static_cast<uint16_t>(1 + rng() % (15u - deepest));
    for (uint16_t& l : depth) l = static_cast<uint16_t>(l + shift);
  }
  std::iter_swap(depth.begin(), std::min_element(depth.begin(), depth.end()));
  if (codes > 1) std::iter_swap(depth.begin() + 1, std::max_element(depth.begin() + 1, depth.end()));
  std::vector<uint16_t> lengths(nd, 0);
  const size_t first = std::min<size_t>(codes, 4);
  std::copy(depth.begin(), depth.begin() + static_cast<long>(first), lengths.begin());
  std::copy(depth.begin() + static_cast<long>(first), depth.end(), lengths.begin() + 4);
  std::shuffle(lengths.begin() + 4, lengths.end(), rng);
  return lengths;
}

TEST(EngineWalk, DistanceCodesBeforeEndOfBlockAgreeWithTheReference) {
  std::mt19937 rng(2024);
  // Literal/length code: 257 (a match of length 3) and end of block, one bit each.
  std::vector<uint16_t> literal(258, 0);
  literal[256] = literal[257] = 1;
  // Bytes after the member, as in an archive, for the last look-ahead.
  const Bytes trailer = {0x50, 0x4B, 0x01, 0x02};

  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    BitWriter w;
    PutStoredBytes(w, false, {'w', 'x', 'y', 'z'});  // so that every match (distances 1 to 4) reads decoded data
    for (int set = 0; set < 8; set++) {
      const std::vector<uint16_t> distance = RandomDistances(rng, rng() % 4 ? 30 : 32);
      const auto distCodes = CanonicalCodes(distance);
      std::vector<uint32_t> usable;
      for (uint32_t s = 0; s < 4; s++)
        if (distance[s]) usable.push_back(s);
      // One block per usable distance code, ending with a match at it right
      // before the end of block; the matches before it vary the bit offset.
      for (uint32_t closing : usable) {
        PutDynamicHeader(w, set == 7 && closing == usable.back(), literal, distance);
        for (uint32_t m = rng() % 8; m > 0; m--) {
          const uint32_t s = usable[rng() % usable.size()];
          w.PutCode(1, 1);
          w.PutCode(distCodes[s], distance[s]);
        }
        w.PutCode(1, 1);
        w.PutCode(distCodes[closing], distance[closing]);
        w.PutCode(0, 1);
      }
    }
    ASSERT_EQ(EngineDecode(w.bytes, 1 << 20, trailer).result, inflater::Result::Done);
    ExpectSameAsReference(w.bytes, trailer);
  }
}

// The same with literal/length codes whose longest code has 2 to 8 bits,
// so that the reader's literal root is that narrow: the end of block and the
// match symbol have the longest codes, literals fill the rest.
TEST(EngineWalk, NarrowLiteralRootsAgreeWithTheReference) {
  std::mt19937 rng(2025);
  const Bytes trailer = {0x50, 0x4B, 0x01, 0x02};

  for (int round = 0; round < 35; round++) {
    SCOPED_TRACE(round);
    const uint16_t longest = static_cast<uint16_t>(2 + round % 7);
    std::vector<uint16_t> literal(258, 0);
    for (uint16_t k = 1; k < longest; k++) literal['a' + k] = k;
    literal[256] = literal[257] = longest;
    const auto litCodes = CanonicalCodes(literal);
    BitWriter w;
    PutStoredBytes(w, false, {'w', 'x', 'y', 'z'});
    for (int set = 0; set < 8; set++) {
      const std::vector<uint16_t> distance = RandomDistances(rng, rng() % 4 ? 30 : 32);
      const auto distCodes = CanonicalCodes(distance);
      std::vector<uint32_t> usable;
      for (uint32_t s = 0; s < 4; s++)
        if (distance[s]) usable.push_back(s);
      for (uint32_t closing : usable) {
        PutDynamicHeader(w, set == 7 && closing == usable.back(), literal, distance);
        for (uint32_t m = rng() % 8; m > 0; m--) {
          if (rng() % 2) {
            const uint16_t a = static_cast<uint16_t>('a' + 1 + rng() % (longest - 1));
            w.PutCode(litCodes[a], literal[a]);
          }
          const uint32_t s = usable[rng() % usable.size()];
          w.PutCode(litCodes[257], longest);
          w.PutCode(distCodes[s], distance[s]);
        }
        w.PutCode(litCodes[257], longest);
        w.PutCode(distCodes[closing], distance[closing]);
        if (rng() % 2) {
          const uint16_t a = static_cast<uint16_t>('a' + 1 + rng() % (longest - 1));
          w.PutCode(litCodes[a], literal[a]);
        }
        w.PutCode(litCodes[256], longest);
      }
    }
    ASSERT_EQ(EngineDecode(w.bytes, 1 << 20, trailer).result, inflater::Result::Done);
    ExpectSameAsReference(w.bytes, trailer);
  }
}

}  // namespace
