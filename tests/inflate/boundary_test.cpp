// The reader's state at block boundaries and its exhaustion, where the
// engine derives them rather than tracking them request by request: random
// Huffman blocks whose end-of-block code has any length from 1 to 15 bits
// (in the reader's root, in its sub-levels, in the fast tables' sub-tables),
// literal codes of every width (narrow ones are decoded exactly), and every
// stream cut short at many places, near its end above all, with and without
// bytes after it. The engine must agree with the byte-at-a-time reference
// on the result, the output and every boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/bit_writer.h"
#include "support/engine_run.h"
#include "support/reference_inflate.h"

using namespace testing_support;

namespace {

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Lengths of a complete prefix code of `codes` codes of at most `longest`
// bits, made by splitting leaves: random ones, or mostly the deepest.
std::vector<uint16_t> RandomCode(std::mt19937& rng, size_t codes, uint32_t longest) {
  std::vector<uint16_t> depth = {0};
  const bool deep = rng() % 2;
  while (depth.size() < codes) {
    size_t i = rng() % depth.size();
    if (deep && rng() % 4) i = static_cast<size_t>(std::max_element(depth.begin(), depth.end()) - depth.begin());
    if (depth[i] >= longest) {
      i = static_cast<size_t>(std::min_element(depth.begin(), depth.end()) - depth.begin());
      if (depth[i] >= longest) break;
    }
    depth[i]++;
    depth.push_back(depth[i]);
  }
  if (depth.size() == 1) depth[0] = 1;  // a lone code has one bit
  std::shuffle(depth.begin(), depth.end(), rng);
  return depth;
}

struct Block {
  std::vector<uint16_t> literal;   // nl lengths
  std::vector<uint16_t> distance;  // nd lengths
};

// A dynamic block: its header with a random complete code-length code, then
// random literals and matches and the end of block.
void PutRandomDynamicBlock(BitWriter& w, std::mt19937& rng, bool last) {
  Block b;
  std::vector<uint16_t> symbols;  // literal/length symbols with a code, end of block first
  symbols.push_back(256);
  const size_t wanted = rng() % 3 == 0 ? 1 + rng() % 6 : rng() % 2 ? 2 + rng() % 40 : 100 + rng() % 180;
  while (symbols.size() < wanted) {
    const uint16_t s = static_cast<uint16_t>(rng() % 286);
    if (std::find(symbols.begin(), symbols.end(), s) == symbols.end()) symbols.push_back(s);
  }
  const std::vector<uint16_t> litLengths = RandomCode(rng, symbols.size(), 15);
  b.literal.assign(257 + rng() % 30, 0);
  for (size_t i = 0; i < litLengths.size(); i++) {
    if (symbols[i] >= b.literal.size()) b.literal.resize(symbols[i] + 1u, 0);
    b.literal[symbols[i]] = litLengths[i];
  }
  b.distance.assign(1 + rng() % 30, 0);
  std::vector<uint16_t> distSymbols;
  if (rng() % 8) {
    const size_t nd = 1 + rng() % b.distance.size();
    const std::vector<uint16_t> d = RandomCode(rng, nd + (rng() % 3 == 0), 15);  // sometimes one left unused
    for (size_t i = 0; i < nd && i < d.size(); i++) {
      b.distance[i] = d[i];
      distSymbols.push_back(static_cast<uint16_t>(i));
    }
  }

  // Header: the code-length code, random and complete, codes of up to 7 bits.
  std::vector<uint16_t> cl(19, 0);
  {
    const std::vector<uint16_t> c = RandomCode(rng, 16 + rng() % 4, 7);
    std::vector<uint16_t> order(19);
    for (size_t i = 0; i < 19; i++) order[i] = static_cast<uint16_t>(i);
    // Every length 0..15 needs a code; the repeat codes may go without.
    std::shuffle(order.begin() + 16, order.end(), rng);
    std::shuffle(order.begin(), order.begin() + 16, rng);
    for (size_t i = 0; i < c.size(); i++) cl[order[i]] = c[i];
  }
  if (std::count(cl.begin(), cl.begin() + 16, 0) > 0) {
    // Fewer than 16 codes: fall back to 13 four-bit and 6 five-bit codes.
    cl.assign(19, 4);
    std::fill(cl.begin() + 13, cl.end(), 5);
  }
  const auto clCodes = CanonicalCodes(cl);
  w.Put(last, 1);
  w.Put(2, 2);
  w.Put(static_cast<uint32_t>(b.literal.size() - 257), 5);
  w.Put(static_cast<uint32_t>(b.distance.size() - 1), 5);
  w.Put(19 - 4, 4);
  for (uint8_t o : kCodeLengthOrder) w.Put(cl[o], 3);
  for (uint16_t l : b.literal) w.PutCode(clCodes[l], cl[l]);
  for (uint16_t l : b.distance) w.PutCode(clCodes[l], cl[l]);

  const auto litCodes = CanonicalCodes(b.literal);
  const auto distCodes = CanonicalCodes(b.distance);
  const size_t count = rng() % 4 == 0 ? rng() % 3 : rng() % 2 ? rng() % 60 : rng() % 3000;
  for (size_t k = 0; k < count; k++) {
    const uint16_t s = symbols[rng() % symbols.size()];
    if (s == 256) continue;
    if (s > 256 && distSymbols.empty()) continue;
    w.PutCode(litCodes[s], b.literal[s]);
    if (s < 256) continue;
    w.Put(static_cast<uint32_t>(rng()), kLengthExtra[s - 257]);
    const uint16_t d = distSymbols[rng() % distSymbols.size()];
    w.PutCode(distCodes[d], b.distance[d]);
    w.Put(static_cast<uint32_t>(rng()), kDistanceExtra[d]);
  }
  w.PutCode(litCodes[256], b.literal[256]);
}

// A few blocks: mostly random dynamic ones, with fixed and stored ones between.
Bytes RandomStream(std::mt19937& rng) {
  BitWriter w;
  const int blocks = 1 + static_cast<int>(rng() % 5);
  for (int i = 0; i < blocks; i++) {
    const bool last = i == blocks - 1;
    const uint32_t kind = rng() % 6;
    if (kind == 0) {
      w.Put(last, 1);
      w.Put(0, 2);
      w.AlignToByte();
      const uint32_t n = rng() % 40;
      w.Put(n, 16);
      w.Put(~n & 0xFFFF, 16);
      for (uint32_t k = 0; k < n; k++) w.Put(rng() & 0xFF, 8);
    } else if (kind == 1) {
      // Fixed codes: a few literals (often none: the reader may then still
      // hold bits the previous block asked for), then the end of block.
      w.Put(last, 1);
      w.Put(1, 2);
      for (uint32_t k = rng() % 2 ? 0 : rng() % 50; k > 0; k--) w.PutCode(0x30 + (rng() % 144), 8);
      w.PutCode(0, 7);
    } else {
      PutRandomDynamicBlock(w, rng, last);
    }
  }
  return w.bytes;
}

TEST(EngineBoundaries, RandomBlocksAgreeWithTheByteReader) {
  std::mt19937 rng(77);
  const Bytes trailers[] = {{}, {0x50}, {0x50, 0x4B}, {0x50, 0x4B, 0x01, 0x02, 0x14, 0x00, 0x0A, 0x00, 0x33}};
  for (int round = 0; round < 150; round++) {
    SCOPED_TRACE(round);
    const Bytes stream = RandomStream(rng);
    ExpectSameAsReference(stream, trailers[rng() % 4]);
  }
}

// Cut short: the data ends inside a block, inside a code, right after an
// end of block; the engine hands over to its exact loop in time and runs
// dry exactly where the reader does.
TEST(EngineBoundaries, CutStreamsRunDryWhereTheByteReaderDoes) {
  std::mt19937 rng(78);
  const Bytes trailers[] = {{}, {0x50}, {0x50, 0x4B, 0x01}};
  for (int round = 0; round < 40; round++) {
    const Bytes stream = RandomStream(rng);
    std::vector<size_t> cuts;
    for (size_t back = 1; back <= 20 && back < stream.size(); back++) cuts.push_back(stream.size() - back);
    for (int k = 0; k < 6; k++) cuts.push_back(rng() % stream.size());
    for (size_t cut : cuts) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " cut " << cut);
      const Bytes part(stream.begin(), stream.begin() + static_cast<long>(cut));
      ExpectSameAsReference(part, trailers[rng() % 3]);
    }
  }
}

// Hand-made corners, each at every bit alignment (k literals before it):
// - a match whose 1-bit distance code made the reader ask for its 6-bit
//   distance root, right before the end of block of a literal code whose
//   longest code has 4 bits: the reader holds more than the end-of-block
//   code's walk asked for;
// - a fixed block holding only its end of block, after a block whose 1-bit
//   end-of-block code left the reader up to 15 bits ahead: what the reader
//   holds comes from before the fixed block.
TEST(EngineBoundaries, HandMadeCornersAtEveryAlignment) {
  // Literal code: 'a' 1 bit, 'b' 2, 'c' 3, match of 3 and end of block 4.
  std::vector<uint16_t> narrow(258, 0);
  narrow['a'] = 1;
  narrow['b'] = 2;
  narrow['c'] = 3;
  narrow[256] = narrow[257] = 4;
  // Distance code: distance 1 has a 1-bit code, the longest codes 7 bits.
  const std::vector<uint16_t> distance = {1, 2, 3, 4, 5, 6, 7, 7};
  // Literal code: end of block 1 bit, 'a' 2 bits, 120 codes of 9 bits and
  // 16 of 10.
  std::vector<uint16_t> wide(257, 0);
  wide[256] = 1;
  wide['a'] = 2;
  std::fill(wide.begin() + 100, wide.begin() + 220, 9);
  std::fill(wide.begin(), wide.begin() + 16, 10);

  for (uint32_t k = 0; k < 16; k++) {
    SCOPED_TRACE(k);
    BitWriter w;
    PutStoredByte(w, false, 'x');
    {
      PutDynamicHeader(w, false, narrow, distance);
      const auto lit = CanonicalCodes(narrow);
      const auto dist = CanonicalCodes(distance);
      for (uint32_t i = 0; i < k; i++) w.PutCode(lit['a'], 1);
      w.PutCode(lit[257], 4);
      w.PutCode(dist[0], 1);
      w.PutCode(lit[256], 4);
    }
    {
      PutDynamicHeader(w, false, wide, {1});
      const auto lit = CanonicalCodes(wide);
      for (uint32_t i = 0; i < k; i++) w.PutCode(lit['a'], 2);
      w.PutCode(lit[256], 1);
      w.Put(0, 1);  // fixed codes, holding only the end of block
      w.Put(1, 2);
      w.PutCode(0, 7);
      w.Put(1, 1);  // the last block: fixed, one literal
      w.Put(1, 2);
      w.PutCode(0x30 + 'z', 8);
      w.PutCode(0, 7);
    }
    const Bytes trailer = {0x50, 0x4B, 0x01, 0x02, 0x14, 0x00, 0x0A, 0x00};
    ExpectSameAsReference(w.bytes, trailer);
    ASSERT_EQ(EngineDecode(w.bytes, 100, trailer).states.size(), 4u);
  }
}

}  // namespace
