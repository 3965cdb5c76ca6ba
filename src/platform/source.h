// A Source behind a platform::File: its reads go through a small cache of
// large pieces. Only files.cpp and source.cpp know it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"

namespace platform {

// A read that does not go on from the last one fetches this much around
// it; while reads go forward, each fetch doubles, up to kMostFetch. A read
// of kMostFetch or more goes straight to the caller's buffer.
constexpr uint64_t kFirstFetch = 64 * 1024;
constexpr uint64_t kMostFetch = 4 << 20;
constexpr uint64_t kMostHint = 8 << 20;  // WillRead fetches at most this at once
// The cache of one source: at most this many bytes in this many pieces,
// the least recently read given up first.
constexpr uint64_t kCacheBytes = 16 << 20;
constexpr size_t kMostPieces = 16;

struct SourceReader {
  Source source;
  std::string name;
  std::mutex lock;  // held across every call of readAt
  struct Piece {
    uint64_t start = 0;
    std::vector<uint8_t> bytes;
    uint64_t used = 0;  // clock of its last read
  };
  std::vector<Piece> pieces;  // disjoint
  uint64_t cached = 0;        // bytes in pieces
  uint64_t clock = 0;
  uint64_t window = kFirstFetch;
  uint64_t lastEnd = UINT64_MAX;  // where the last read ended
  uint64_t failures = 0;
  std::string failure;
};

long SourceReadAt(SourceReader& s, uint64_t pos, void* buf, size_t n);
uint64_t SourceSize(const SourceReader& s);

}  // namespace platform
