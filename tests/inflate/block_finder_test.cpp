// The block finder: every dynamic block zlib writes is found where it
// starts, nothing else in its streams nor in random bytes, and headers
// that are not made the way encoders make them are passed over.
#include <gtest/gtest.h>

#include <random>

#include "inflate/block_finder.h"
#include "support/bit_writer.h"
#include "support/deflate_streams.h"

using namespace testing_support;

namespace {

// Where the blocks that a guess should find start: boundaries followed by
// a dynamic block that is not the last.
std::vector<uint64_t> DynamicStarts(const Bytes& stream) {
  std::vector<uint64_t> starts;
  const auto bit = [&](uint64_t at) { return (stream[at / 8] >> (at % 8)) & 1; };
  if (!bit(0) && !bit(1) && bit(2)) starts.push_back(0);
  for (const Boundary& b : ZlibBoundaries(stream))
    if (!bit(b.bitPos) && !bit(b.bitPos + 1) && bit(b.bitPos + 2)) starts.push_back(b.bitPos);
  return starts;
}

class FinderStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FinderStreams, FindsEveryDynamicBlockAndNothingElse) {
  const StreamCase& c = GetParam();
  const Bytes stream = Deflate(c.data(c.size, 5), c.options);
  std::vector<uint64_t> found;
  for (uint64_t at = 0;;) {
    const uint64_t b = inflater::FindDynamicBlock(stream, at, 8 * stream.size());
    if (b == inflater::kNoBlock) break;
    found.push_back(b);
    at = b + 1;
  }
  EXPECT_EQ(found, DynamicStarts(stream));
}

INSTANTIATE_TEST_SUITE_P(Zlib, FinderStreams, ::testing::ValuesIn(kZlibCases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(Finder, NothingInRandomBytes) {
  std::mt19937 rng(9);
  Bytes noise(1 << 20);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
  EXPECT_EQ(inflater::FindDynamicBlock(noise, 0, 8 * noise.size()), inflater::kNoBlock);
}

// Hand-made headers, three bits into the data.
struct HeaderCase {
  const char* name;
  bool found;
  bool last;
  std::vector<uint16_t> literal;
  std::vector<uint16_t> distance;
};

// A complete literal/length code of 257 + `extra` symbols: 255 codes of 8
// bits, then 255 and the end of block of 9.
std::vector<uint16_t> Literals(uint32_t extra) {
  std::vector<uint16_t> l(257 + extra, 0);
  for (uint32_t i = 0; i < 255; i++) l[i] = 8;
  l[255] = l[256] = 9;
  return l;
}

std::vector<uint16_t> LiteralsWith(uint32_t symbol, uint16_t length, uint32_t symbol2 = 0, uint16_t length2 = 8) {
  std::vector<uint16_t> l = Literals(0);
  l[symbol2] = length2;
  l[symbol] = length;
  return l;
}

const HeaderCase kHeaders[] = {
    {"complete_codes", true, false, Literals(0), {1, 1}},
    {"lone_one_bit_distance", true, false, Literals(0), {1}},
    {"final_block", false, true, Literals(0), {1, 1}},
    {"incomplete_distances", false, false, Literals(0), {1, 2}},
    {"no_end_of_block", false, false, LiteralsWith(256, 0, 255, 8), {1, 1}},
    {"oversubscribed_literals", false, false, LiteralsWith(0, 1), {1, 1}},
    {"incomplete_literals", false, false, LiteralsWith(255, 0), {1, 1}},
    {"too_many_literal_codes", false, false, Literals(30), {1, 1}},
    {"too_many_distance_codes", false, false, Literals(0), std::vector<uint16_t>(32, 5)},
};

class FinderHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(FinderHeaders, AcceptsOnlyWhatEncodersWrite) {
  const HeaderCase& h = GetParam();
  BitWriter w;
  w.Put(5, 3);
  PutDynamicHeader(w, h.last, h.literal, h.distance);
  const uint64_t whole = w.bytes.size();
  w.Put(0, 32);
  w.Put(0, 32);
  EXPECT_EQ(inflater::FindDynamicBlock(w.bytes, 0, 8 * w.bytes.size()), h.found ? 3 : inflater::kNoBlock);
  // A header the data cuts short is no header.
  if (h.found) {
    const Bytes cut(w.bytes.begin(), w.bytes.begin() + static_cast<long>(whole) - 1);
    EXPECT_EQ(inflater::FindDynamicBlock(cut, 0, 8 * cut.size()), inflater::kNoBlock);
  }
}

INSTANTIATE_TEST_SUITE_P(Hand, FinderHeaders, ::testing::ValuesIn(kHeaders),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
