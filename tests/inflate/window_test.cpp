// The output sink: what each flush counts, copies and answers.
#include <gtest/gtest.h>

#include <vector>

#include "inflate/engine.h"

namespace {

using inflater::kWindowSize;

struct Flush {
  uint32_t n;
  bool more;            // the answer expected
  uint32_t countAfter;  // OutputCount afterwards
  uint32_t copiedAfter;
};

struct SinkCase {
  const char* name;
  uint32_t rangeStart, rangeLength;
  bool withDest;
  bool stopAtEnd;
  std::vector<Flush> flushes;
  uint32_t firstWindowOffset;  // of the copied bytes, in the flush that starts copying
};

class Sink : public ::testing::TestWithParam<SinkCase> {};

TEST_P(Sink, CountsCopiesAndStops) {
  const SinkCase& c = GetParam();
  inflater::Engine e;
  ASSERT_TRUE(inflater::AllocateWindow(e, 0));
  // Window offset k holds k % 251, so a copied byte tells where it came from.
  for (uint32_t k = 0; k < kWindowSize; k++) e.Window[k] = static_cast<uint8_t>(k % 251);
  std::vector<uint8_t> dest(c.rangeLength + 16, 0xEE);
  e.sink = {0, c.rangeStart, c.rangeLength, c.withDest ? dest.data() : nullptr, 0, c.stopAtEnd};
  for (size_t i = 0; i < c.flushes.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(inflater::FlushWindow(e, c.flushes[i].n), c.flushes[i].more);
    EXPECT_EQ(e.sink.OutputCount, c.flushes[i].countAfter);
    EXPECT_EQ(e.sink.RangeCopied, c.flushes[i].copiedAfter);
  }
  if (c.withDest) {
    for (uint32_t k = 0; k < e.sink.RangeCopied; k++) ASSERT_EQ(dest[k], (c.firstWindowOffset + k) % 251) << k;
    EXPECT_EQ(dest[e.sink.RangeCopied], 0xEE);  // nothing past the range
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Sink,
    ::testing::Values(
        // A scan counts only: 100000 bytes, every answer true.
        SinkCase{"count_only",
                 100000,
                 100000,
                 false,
                 false,
                 {{32768, true, 32768, 0}, {32768, true, 65536, 0}, {32768, true, 98304, 0}, {1696, true, 100000, 0}},
                 0},
        // 100 bytes from 40000: the second flush copies window 7232..7331 and stops.
        SinkCase{"range_inside_a_flush",
                 40000,
                 100,
                 true,
                 false,
                 {{32768, true, 32768, 0}, {32768, false, 40100, 100}},
                 7232},
        // A range ending exactly with a flush: true, then the next flush stops.
        SinkCase{
            "range_ends_with_flush", 0, 32768, true, false, {{32768, true, 32768, 32768}, {1, false, 32768, 32768}}, 0},
        SinkCase{"empty_final_flush", 0, 40000, true, false, {{32768, true, 32768, 32768}, {0, true, 32768, 32768}}, 0},
        // A range that stops at its end: the flush that completes it answers false.
        SinkCase{"stop_at_end_with_flush", 0, 32768, true, true, {{32768, false, 32768, 32768}}, 0},
        SinkCase{"stop_at_end_inside_a_flush",
                 40000,
                 100,
                 true,
                 true,
                 {{32768, true, 32768, 0}, {32768, false, 40100, 100}},
                 7232},
        // An empty range at the flush's end.
        SinkCase{"stop_at_end_skipped_flush", 32768, 0, false, true, {{32768, false, 32768, 0}}, 0}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
