// The checkpoint cache: the nearest checkpoint of a member, windows kept
// whole, and a bound on the total that drops the least recently used.
#include "mount/checkpoint_cache.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Window = std::vector<uint8_t>;

// Splits the position at kWindowMask: the bits under the mask go to windowPos and the rest to
// uncompressedPos, and the tests expect Position() to join them back. compressedPos, bitCount and
// bitBuffer get arbitrary but fixed values, so a checkpoint handed back by Find can be compared
// field by field with the one that was kept.
reader::Checkpoint At(uint64_t position, bool crcKnown = false, uint32_t crc = 0) {
  reader::Checkpoint c;
  seek::SeekPoint& r = c.point;
  r.uncompressedPos = static_cast<uint32_t>(position & ~uint64_t{inflater::kWindowMask});
  r.windowPos = static_cast<uint16_t>(position & inflater::kWindowMask);
  r.compressedPos = static_cast<uint32_t>(position / 3);
  r.bitCount = 3;
  r.bitBuffer = 5;
  c.crcKnown = crcKnown;
  c.crcBefore = crc;
  return c;
}

// Each window is one byte value repeated, so a returned window tells which checkpoint it belongs
// to.
Window Filled(uint8_t value) { return Window(inflater::kWindowSize, value); }

TEST(CheckpointCache, FindsTheNearestOfTheMemberWithItsWindow) {
  // Room for 64 checkpoints, so nothing in this test is dropped for space.
  mount::CheckpointCache cache(64 * mount::kCheckpointCost);
  cache.Keep(1, At(100000), Filled(1));
  cache.Keep(1, At(2000000), Filled(2));
  cache.Keep(7, At(1500000), Filled(7));
  reader::Checkpoint c;
  Window w(inflater::kWindowSize);
  // Find takes the member, a position, a lower bound `from` and whether the CRC must be known. It
  // fills the latest checkpoint of that member at or before the position, here 100000 rather than
  // 2000000, along with its window.
  ASSERT_TRUE(cache.Find(1, 1999999, 0, false, c, w));
  EXPECT_EQ(c.point.Position(), 100000u);
  EXPECT_EQ(c.point.compressedPos, At(100000).point.compressedPos);
  EXPECT_EQ(c.point.bitCount, 3);
  EXPECT_EQ(w, Filled(1));
  ASSERT_TRUE(cache.Find(1, 2000000, 0, false, c, w));
  EXPECT_EQ(w, Filled(2));
  EXPECT_FALSE(cache.Find(1, 99999, 0, false, c, w)) << "none at or before";
  // With `from` at 100001 the only earlier checkpoint, 100000, lies below the bound. No window
  // buffer is given here; only the answer is checked.
  EXPECT_FALSE(cache.Find(1, 1999999, 100001, false, c, {})) << "none at or after `from`";
  EXPECT_FALSE(cache.Find(2, 5000000, 0, false, c, {})) << "another member's are not its own";
  EXPECT_TRUE(cache.Has(7, 1500000, false));
  EXPECT_FALSE(cache.Has(7, 1500001, false));
  // Keeping a position that is already held changes nothing: the first window stays and the count
  // stays at 3.
  cache.Keep(1, At(100000), Filled(9));
  ASSERT_TRUE(cache.Find(1, 100000, 0, false, c, w));
  EXPECT_EQ(w, Filled(1)) << "kept once";
  EXPECT_EQ(cache.Count(), 3u);
}

// A checkpoint a run from the member's start took knows the CRC-32 before
// it; asked for one that does, the cache passes over those that do not, and
// one kept without it takes it when it comes again.
TEST(CheckpointCache, CheckpointsThatKnowTheCrcBeforeThem) {
  mount::CheckpointCache cache(64 * mount::kCheckpointCost);
  cache.Keep(1, At(100000, true, 0xABCD), Filled(1));
  cache.Keep(1, At(200000), Filled(2));
  reader::Checkpoint c;
  ASSERT_TRUE(cache.Find(1, 250000, 0, true, c, {}));
  EXPECT_EQ(c.point.Position(), 100000u);
  EXPECT_TRUE(c.crcKnown);
  EXPECT_EQ(c.crcBefore, 0xABCDu);
  // From 150000 only 200000 qualifies, and it does not know its CRC, so nothing matches.
  EXPECT_FALSE(cache.Find(1, 250000, 150000, true, c, {}));
  EXPECT_FALSE(cache.Has(1, 200000, true));
  EXPECT_TRUE(cache.Has(1, 200000, false));
  // Keeping the same position again, now with its CRC, upgrades the stored entry in place rather
  // than adding a second one.
  cache.Keep(1, At(200000, true, 0x1234), Filled(2));
  ASSERT_TRUE(cache.Find(1, 250000, 0, true, c, {}));
  EXPECT_EQ(c.point.Position(), 200000u);
  EXPECT_EQ(c.crcBefore, 0x1234u);
  cache.Keep(1, At(200000), Filled(2));
  EXPECT_TRUE(cache.Has(1, 200000, true)) << "what is known stays known";
  EXPECT_EQ(cache.Count(), 2u);
}

TEST(CheckpointCache, TheLeastRecentlyUsedGoFirstAndTheTotalStaysBounded) {
  // Room for three checkpoints plus 100 bytes, so a fourth one forces a drop.
  mount::CheckpointCache cache(3 * mount::kCheckpointCost + 100);
  reader::Checkpoint c;
  for (uint64_t p : {1, 2, 3}) cache.Keep(0, At(p * 100000), Filled(static_cast<uint8_t>(p)));
  // Has counts as a use and refreshes the entry's recency, as Find does below.
  EXPECT_TRUE(cache.Has(0, 100000, false));               // 1 used: 2 is the oldest now
  EXPECT_TRUE(cache.Find(0, 350000, 0, false, c, {}));    // 3 used
  // The fourth Keep drops 200000, the one left unused longest.
  cache.Keep(0, At(400000), Filled(4));
  EXPECT_FALSE(cache.Has(0, 200000, false));
  EXPECT_TRUE(cache.Has(0, 100000, false));
  EXPECT_TRUE(cache.Has(0, 300000, false));
  EXPECT_TRUE(cache.Has(0, 400000, false));
  for (uint64_t p = 5; p < 50; p++) cache.Keep(0, At(p * 100000), Filled(static_cast<uint8_t>(p)));
  EXPECT_EQ(cache.Count(), 3u);
  EXPECT_LE(cache.Bytes(), 3 * mount::kCheckpointCost + 100);

  // The budget is one byte short of a single checkpoint's cost, so Keep stores nothing.
  mount::CheckpointCache none(mount::kCheckpointCost - 1);
  none.Keep(0, At(100000), Filled(1));
  EXPECT_EQ(none.Count(), 0u);
}

// Four threads, two per member, keep and find the same positions at once. Keeping a position twice
// stores it once, and Filled(p) sits at p * 65536, so position / 65536 recovers p. Both sides of
// the check go through the same uint8_t cast, so they stay equal past 255.
TEST(CheckpointCache, ManyThreadsAtOnce) {
  mount::CheckpointCache cache(40 * mount::kCheckpointCost);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      Window w(inflater::kWindowSize);
      reader::Checkpoint c;
      for (uint64_t p = 1; p < 300; p++) {
        cache.Keep(t % 2, At(p * 65536), Filled(static_cast<uint8_t>(p)));
        if (cache.Find(t % 2, p * 65536 + 5, 0, false, c, w) &&
            w != Filled(static_cast<uint8_t>(c.point.Position() / 65536)))
          wrong[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  // The two members hold 2 × 299 distinct positions, far more than the 40 that fit, so the cache
  // ends full at exactly 40.
  EXPECT_EQ(cache.Count(), 40u);
}

}  // namespace
