// Seek info from logged reads: which window offsets a seek point keeps.
#include <gtest/gtest.h>

#include "seek/run.h"
#include "seek/seek_info.h"
#include "support/seek_support.h"

namespace {

using inflater::kWindowSize;

struct InfoRun {
  uint32_t offset;
  uint32_t length;
};

std::vector<InfoRun> Runs(const std::vector<uint8_t>& info) {
  std::vector<InfoRun> runs;
  for (size_t p = 0; p + 4 <= info.size();) {
    InfoRun r{static_cast<uint32_t>(info[p] | info[p + 1] << 8), static_cast<uint32_t>(info[p + 2] | info[p + 3] << 8)};
    runs.push_back(r);
    p += 4 + r.length;
  }
  return runs;
}

struct InfoCase {
  const char* name;
  uint32_t P;                            // the point's window position; the point is two windows in
  std::vector<seek::AccessRange> reads;  // sources and targets relative to the point
  std::vector<InfoRun> runs;
};

class SeekInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(SeekInfo, KeepsWhatIsReadFromBeforeThePoint) {
  const InfoCase& c = GetParam();
  seek::Run run;
  inflater::Engine& e = run.engine;
  ASSERT_TRUE(inflater::AllocateWindow(e, 0));
  // The decoder stands 40000 bytes past the point; byte at absolute offset
  // a holds a % 251.
  const uint64_t point = 2 * kWindowSize + c.P;
  const uint64_t now = point + 40000;
  e.windowBase = now & ~uint64_t{inflater::kWindowMask};
  e.WindowPos = static_cast<uint32_t>(now - e.windowBase);
  for (int64_t a = static_cast<int64_t>(e.windowBase) - 2 * kWindowSize; a < static_cast<int64_t>(now); a++)
    e.Window[a - static_cast<int64_t>(e.windowBase)] = static_cast<uint8_t>(a % 251);

  seek::AccessLog log;
  for (const auto& r : c.reads)
    testing_support::LogAccess(log, static_cast<int64_t>(point) + r.source, point + r.target, r.length);
  std::vector<uint8_t> info;
  seek::BuildSeekInfo(log, point, run, info);

  const auto runs = Runs(info);
  ASSERT_EQ(runs.size(), c.runs.size());
  size_t p = 0;
  for (size_t i = 0; i < runs.size(); i++) {
    EXPECT_EQ(runs[i].offset, c.runs[i].offset) << i;
    EXPECT_EQ(runs[i].length, c.runs[i].length) << i;
    // The bytes are the window as it stood at the point.
    for (uint32_t k = 0; k < runs[i].length; k++) {
      const uint32_t w = runs[i].offset + k;
      const uint64_t abs = point - c.P + w - (w < c.P ? 0 : kWindowSize);
      ASSERT_EQ(info[p + 4 + k], abs % 251) << "offset " << w;
    }
    p += 4 + runs[i].length;
  }
  EXPECT_EQ(p, info.size());
  EXPECT_TRUE(seek::ValidSeekInfo(info));
}

// A read that skips every other byte of the window before the point.
std::vector<seek::AccessRange> Alternating() {
  std::vector<seek::AccessRange> reads;
  for (int64_t d = 2; d <= kWindowSize; d += 2) reads.push_back({-d, 0, 1});
  return reads;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeekInfo,
    ::testing::Values(InfoCase{"nothing_read", 0, {}, {}}, InfoCase{"no_back_references", 5000, {}, {{0, 5000}}},
                      // A literal first, then 10 bytes from 10000 back.
                      InfoCase{"read_after_a_literal", 5000, {{1 - 10000, 1, 10}}, {{0, 5000}, {27769, 10}}},
                      // The same read as the first thing after the point: all 10 bytes count.
                      InfoCase{"read_first", 5000, {{-10000, 0, 10}}, {{0, 5000}, {27768, 10}}},
                      // An overlapping copy reads from before the point only up to it.
                      InfoCase{"overlap_clipped_at_point", 5000, {{-3, 0, 8}}, {{0, 5000}}},
                      // Reads of later blocks within the next window count too.
                      InfoCase{"later_read", 100, {{-20000, 30000, 4}}, {{0, 100}, {(100 + 32768 - 20000), 4}}},
                      // Bytes written after the point are the resumed decoder's own.
                      InfoCase{"source_after_point", 100, {{10, 20, 4}}, {{0, 100}}},
                      InfoCase{
                          "touching_ranges_merge", 0, {{-300, 5, 100}, {-200, 9, 50}, {-150, 12, 20}}, {{32468, 170}}},
                      InfoCase{"run_ends_at_window_end", 0, {{-10, 1, 10}}, {{32758, 10}}},
                      // Wraps past offset 32767: two runs, the one at 0 merged with [0, P).
                      InfoCase{"wrapping_read", 20, {{-25, 0, 10}}, {{0, 20}, {32763, 5}}},
                      InfoCase{"too_many_runs_take_the_whole_window", 0, Alternating(), {{0, 32768}}}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
