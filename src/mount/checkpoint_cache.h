// The mount's checkpoints: seek points taken while reads decode, each with
// its whole window, shared by every open file and kept in memory under a
// bound on their total size, the least recently used dropped first.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "reader/reader.h"

namespace mount {

// What one checkpoint costs: its window and its bookkeeping.
constexpr uint64_t kCheckpointCost = seek::kWindowSize + 128;

class CheckpointCache final : public reader::CheckpointStore {
 public:
  explicit CheckpointCache(uint64_t limitBytes) : limit_(limitBytes) {}

  bool Has(uint64_t member, uint64_t position, bool withCrc) override;
  void Keep(uint64_t member, const reader::Checkpoint& checkpoint, std::span<const uint8_t> window) override;
  bool Find(uint64_t member, uint64_t offset, uint64_t from, bool withCrc, reader::Checkpoint& checkpoint,
            std::span<uint8_t> window) override;

  uint64_t Bytes();
  size_t Count();

 private:
  using Key = std::pair<uint64_t, uint64_t>;  // member, position
  struct Entry {
    reader::Checkpoint checkpoint;
    std::unique_ptr<uint8_t[]> window;
    std::list<Key>::iterator used;
  };

  void Touch(Entry& e);

  std::mutex lock_;
  const uint64_t limit_;
  uint64_t bytes_ = 0;
  std::map<Key, Entry> entries_;
  std::list<Key> used_;  // most recently used first
};

}  // namespace mount
