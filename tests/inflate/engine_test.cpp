// The engine against zlib: decoded bytes, block boundaries, and the exact
// byte-at-a-time reader state at each boundary.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "inflate/engine.h"
#include "support/deflate_streams.h"
#include "support/engine_run.h"

using namespace testing_support;

namespace {

class EngineStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(EngineStreams, MatchesZlibAndTheByteReader) {
  const StreamCase& c = GetParam();
  const Bytes data = c.data(c.size, 7);
  const Bytes stream = Deflate(data, c.options);
  // Bytes after the member, as in an archive: a local header's signature.
  const Bytes trailer = {0x50, 0x4B, 0x03, 0x04, 1, 2, 3, 4, 5, 6, 7, 8};

  const Decoded d = EngineDecode(stream, data.size(), trailer);
  ASSERT_EQ(d.result, inflater::Result::Done);
  ASSERT_EQ(d.output, data);

  const auto zb = ZlibBoundaries(stream);
  ASSERT_EQ(d.states.size(), zb.size());
  for (size_t i = 0; i < zb.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.positions[i], zb[i].outPos);
    EXPECT_EQ(uint64_t{d.states[i].compressedPos} * 8 - d.states[i].bitCount, zb[i].bitPos);
    EXPECT_LE(d.states[i].bitCount, 15);
  }

  ExpectSameAsReference(stream, trailer);
}

INSTANTIATE_TEST_SUITE_P(Zlib, EngineStreams, ::testing::ValuesIn(kZlibCases),
                         [](const auto& c) { return std::string(c.param.name); });

// A stream cut short: the engine gives up exactly where the byte-at-a-time
// reader does (or, like it, finishes on the zero bytes that stand in).
TEST(EngineTruncated, ExhaustionMatchesTheByteReader) {
  const Bytes data = MixedData(120000, 3);
  const Bytes stream = Deflate(data, {6, 0, 5000, Z_SYNC_FLUSH});
  for (size_t cut :
       {size_t{1}, size_t{9}, stream.size() / 3, stream.size() - 5000, stream.size() - 3, stream.size() - 1}) {
    SCOPED_TRACE(cut);
    ExpectSameAsReference(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
  }
}

}  // namespace

// Damaged streams: whatever the damage, the engine decodes exactly what the
// byte-at-a-time reader decodes, gives the same result and stops at the same
// boundaries.
TEST(EngineDamaged, AgreesWithTheByteReader) {
  const Bytes data = MixedData(60000, 4);
  for (const DeflateOptions& o : {DeflateOptions{6, 0, 7000, Z_SYNC_FLUSH}, DeflateOptions{6, Z_FIXED, 9000, 2},
                                  DeflateOptions{0, 0, 20000, Z_FULL_FLUSH}}) {
    const Bytes stream = Deflate(data, o);
    std::mt19937 rng(static_cast<uint32_t>(stream.size()));
    for (int round = 0; round < 150; round++) {
      Bytes bad = stream;
      for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; flips--)
        bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      SCOPED_TRACE(round);
      ExpectSameAsReference(bad);
      if (HasFatalFailure()) return;
    }
  }
}
