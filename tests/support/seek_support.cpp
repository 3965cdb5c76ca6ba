/*
 * Helpers for the seek tests: reading a listed point's seek info from a file, thinning a point
 * list and marking the points kept, and appending one read to an access log.
 */
#include "support/seek_support.h"

#include "seek/omz_edit.h"

namespace testing_support {

Bytes SeekInfoOf(const platform::File& file, const seek::SeekPointItem& item) {
  Bytes info(item.point.seekInfoSize);
  // A zero seekInfoSize skips the read entirely, so a point without seek info touches no file.
  if (!info.empty()) platform::ReadExactAt(file, item.infoOffset, info.data(), info.size());
  return info;
}

std::vector<seek::SeekPointItem> MarkedKept(const std::vector<seek::SeekPointItem>& points, uint64_t every) {
  std::vector<uint64_t> positions;
  for (const seek::SeekPointItem& p : points) positions.push_back(p.point.Position());
  std::vector<seek::SeekPointItem> kept;
  // PointsKept sees only the positions and returns indexes into points, from which the kept items
  // are copied.
  for (size_t k : seek::PointsKept(positions, every)) {
    kept.push_back(points[k]);
    kept.back().marked = true;
  }
  return kept;
}

void LogAccess(seek::AccessLog& log, int64_t source, uint64_t target, uint32_t length) {
  // MakeRoom is called before the indexed write whenever tail has reached the end of ranges.
  if (log.tail == log.ranges.size()) seek::MakeRoom(log);
  log.ranges[log.tail++] = {source, target, length};
}

}  // namespace testing_support
