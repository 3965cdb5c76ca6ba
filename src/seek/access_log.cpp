/*
 * Keeps back-reference read records in one reusable vector. AttachAccessLog points the engine's
 * hooks at the free space after the live entries, and TakeEngineAccesses moves the tail up to
 * where the engine stopped. DropAccessesBefore retires entries from the front, and MakeRoom shifts
 * the live entries down and grows the vector before the log is attached again.
 */
#include "seek/access_log.h"

#include <algorithm>

namespace seek {

namespace {
constexpr size_t kInitialRoom = 4096;
}

void MakeRoom(AccessLog& log) {
  // Move the live entries to the front; grow when they fill half the room.
  if (log.head > 0) {
    std::copy(log.ranges.begin() + static_cast<long>(log.head), log.ranges.begin() + static_cast<long>(log.tail),
              log.ranges.begin());
    log.tail -= log.head;
    log.head = 0;
  }
  // After the shift, the vector grows to at least 4096 entries, and doubles when the live entries
  // fill more than half of it: 3000 live entries in 4096 give 6000 > 4096, so it becomes 8192.
  if (log.ranges.size() < kInitialRoom || log.tail * 2 > log.ranges.size())
    log.ranges.resize(std::max(kInitialRoom, log.ranges.size() * 2));
}

void ClearAccessLog(AccessLog& log) { log.head = log.tail = 0; }

void DropAccessesBefore(AccessLog& log, uint64_t target) {
  while (log.head < log.tail && log.ranges[log.head].target < target) log.head++;
}

void AttachAccessLog(AccessLog& log, inflater::EngineHooks& hooks) {
  if (log.tail == log.ranges.size()) MakeRoom(log);
  hooks.copyNext = log.ranges.data() + log.tail;
  hooks.copyEnd = log.ranges.data() + log.ranges.size();
}

void TakeEngineAccesses(AccessLog& log, const inflater::EngineHooks& hooks) {
  // A null copyNext leaves the tail where it was.
  if (hooks.copyNext) log.tail = static_cast<size_t>(hooks.copyNext - log.ranges.data());
}

}  // namespace seek
