#include "support/seek_support.h"

namespace testing_support {

Bytes SeekInfoOf(const platform::File& file, const seek::SeekPointItem& item) {
  Bytes info(item.point.seekInfoSize);
  if (!info.empty()) platform::ReadExactAt(file, item.infoOffset, info.data(), info.size());
  return info;
}

void LogAccess(seek::AccessLog& log, int64_t source, uint64_t target, uint32_t length) {
  if (log.tail == log.ranges.size()) seek::MakeRoom(log);
  log.ranges[log.tail++] = {source, target, length};
}

}  // namespace testing_support
