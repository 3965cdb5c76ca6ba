// A queue of seek points waiting for their seek info, oldest first, that
// keeps memory bounded: a member can hold any number of them inside one
// window (blocks that decode to little or nothing).
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "platform/files.h"
#include "seek/record.h"

namespace seek {

// Past `memoryLimit` points the middle of the queue waits in a nameless
// file in `directory`.
struct PendingQueue {
  std::deque<SeekPoint> head;  // the oldest, in memory
  platform::File spill;        // then the points at [spillRead, spillEnd) of this file
  uint64_t spillRead = 0;
  uint64_t spillEnd = 0;
  std::vector<SeekPoint> tail;  // then the newest, gathered for the file
  size_t memoryLimit = 1 << 16;
  std::string directory;
  int error = 0;  // errno of a failed spill
};

bool QueueEmpty(const PendingQueue& q);
void Push(PendingQueue& q, const SeekPoint& r);
// The oldest point, brought into memory; the queue must not be empty.
const SeekPoint& Front(PendingQueue& q);
void PopFront(PendingQueue& q);
// Empties the queue and closes its file; a failed spill is forgotten.
void ClearQueue(PendingQueue& q);

}  // namespace seek
