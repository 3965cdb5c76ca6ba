// A byte source over bytes in memory, as the C API and platform::Source
// take it: counts its calls and the bytes they gave, and can be told to
// fail from some call on, to end before its size, or to give little at a
// time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace testing_support {

struct MemorySource {
  std::vector<uint8_t> bytes;
  uint64_t calls = 0;
  uint64_t given = 0;               // bytes handed out
  uint64_t failFrom = UINT64_MAX;   // calls from this one on fail
  uint64_t endsAt = UINT64_MAX;     // nothing at or past this offset: a source shorter than its size
  size_t mostPerCall = SIZE_MAX;

  static int64_t ReadAt(void* buffer, size_t length, uint64_t offset, void* user) {
    MemorySource& s = *static_cast<MemorySource*>(user);
    if (s.calls++ >= s.failFrom) return -1;
    const uint64_t end = std::min<uint64_t>(s.bytes.size(), s.endsAt);
    if (offset >= end) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>({length, end - offset, s.mostPerCall}));
    std::memcpy(buffer, s.bytes.data() + offset, n);
    s.given += n;
    return static_cast<int64_t>(n);
  }
};

}  // namespace testing_support
