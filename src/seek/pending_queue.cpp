/*
 * Keeps seek points in first-in first-out order across three stages: the head in memory, then the
 * spill file, then the tail of newest points. Push fills the head up to memoryLimit, then batches
 * into the tail and writes it out. Front refills the head from the file, or from the tail once the
 * file is drained.
 */
#include "seek/pending_queue.h"

#include <algorithm>
#include <cerrno>

namespace seek {

namespace {

// Spilled pending points move to and from their file this many at a time.
constexpr size_t kSpillChunk = 4096;

// Creates the anonymous file on first use and appends the whole tail at spillEnd.
void SpillTail(PendingQueue& q) {
  if (q.tail.empty() || q.error) return;
  if (!q.spill.IsOpen()) q.error = platform::TryCreateAnonymous(q.spill, q.directory);
  const size_t bytes = q.tail.size() * sizeof(SeekPoint);
  if (!q.error) q.error = platform::TryWriteAt(q.spill, q.spillEnd, q.tail.data(), bytes);
  q.spillEnd += bytes;
  q.tail.clear();
}

}  // namespace

bool QueueEmpty(const PendingQueue& q) { return q.head.empty() && q.spillRead == q.spillEnd && q.tail.empty(); }

void Push(PendingQueue& q, const SeekPoint& r) {
  // A point goes to the head only while nothing waits in the file or tail, so no newer point can
  // overtake an older one.
  if (q.spillRead == q.spillEnd && q.tail.empty() && q.head.size() < q.memoryLimit) {
    q.head.push_back(r);
    return;
  }
  q.tail.push_back(r);
  // Batches are at most 4096 points, or fewer when memoryLimit is smaller: with the default 65536,
  // the tail spills every 4096 pushes.
  if (q.tail.size() >= std::min(kSpillChunk, q.memoryLimit)) SpillTail(q);
}

const SeekPoint& Front(PendingQueue& q) {
  if (q.head.empty()) {
    if (q.spillRead < q.spillEnd) {
      const uint64_t spilled = (q.spillEnd - q.spillRead) / sizeof(SeekPoint);
      std::vector<SeekPoint> chunk(std::min<uint64_t>(std::min(kSpillChunk, q.memoryLimit), spilled));
      const size_t bytes = chunk.size() * sizeof(SeekPoint);
      const long got = q.error ? -1 : platform::TryReadAt(q.spill, q.spillRead, chunk.data(), bytes);
      // A short read that sets no errno is recorded as EIO.
      if (got != static_cast<long>(bytes) && !q.error) q.error = got < 0 ? errno : EIO;
      q.spillRead += bytes;
      if (q.spillRead == q.spillEnd) q.spillRead = q.spillEnd = 0;  // the file is used again from its start
      q.head.assign(chunk.begin(), chunk.end());
    } else {
      // The file is drained, so the tail holds the next oldest points.
      q.head.assign(q.tail.begin(), q.tail.end());
      q.tail.clear();
    }
  }
  return q.head.front();
}

void PopFront(PendingQueue& q) {
  // Refills the head first when it is empty, so pop_front always has a point.
  Front(q);
  q.head.pop_front();
}

void ClearQueue(PendingQueue& q) {
  q.head.clear();
  q.tail.clear();
  q.spillRead = q.spillEnd = 0;
  platform::TryClose(q.spill);
  q.error = 0;
}

}  // namespace seek
