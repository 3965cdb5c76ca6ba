/*
 * Keeps checkpoints, each with its own copy of its window, in a map ordered by member then
 * position, beside a recency list whose iterator each entry stores. Keep adds entries and evicts
 * from the list's back until the fixed per-entry cost fits the limit; Find steps back from an
 * offset to the nearest earlier checkpoint of that member. One mutex guards the map, list and byte
 * count in every public call.
 */
#include "mount/checkpoint_cache.h"

#include <cstring>

namespace mount {

// splice relinks the node within the list, so the iterator stored in the entry stays valid.
void CheckpointCache::Touch(Entry& e) { used_.splice(used_.begin(), used_, e.used); }

bool CheckpointCache::Has(uint64_t member, uint64_t position, bool withCrc) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto at = entries_.find({member, position});
  if (at == entries_.end() || (withCrc && !at->second.checkpoint.crcKnown)) return false;
  Touch(at->second);
  return true;
}

void CheckpointCache::Keep(uint64_t member, const reader::Checkpoint& checkpoint, std::span<const uint8_t> window) {
  // With a limit of at least one cost, the eviction loop below always stops before the list is
  // empty.
  if (window.size() != seek::kWindowSize || limit_ < kCheckpointCost) return;
  // The copy is made before the lock is taken; readers of other files wait
  // only for the bookkeeping.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[seek::kWindowSize]);
  std::memcpy(copy.get(), window.data(), seek::kWindowSize);
  std::lock_guard<std::mutex> hold(lock_);
  const Key key{member, checkpoint.point.Position()};
  // A repeated position keeps its first window; only a checkpoint that knows its CRC replaces the
  // stored one.
  if (auto at = entries_.find(key); at != entries_.end()) {
    Touch(at->second);
    if (checkpoint.crcKnown) at->second.checkpoint = checkpoint;
    return;
  }
  while (bytes_ + kCheckpointCost > limit_) {
    entries_.erase(used_.back());
    used_.pop_back();
    bytes_ -= kCheckpointCost;
  }
  used_.push_front(key);
  entries_.emplace(key, Entry{checkpoint, std::move(copy), used_.begin()});
  bytes_ += kCheckpointCost;
}

bool CheckpointCache::Find(uint64_t member, uint64_t offset, uint64_t from, bool withCrc,
                           reader::Checkpoint& checkpoint, std::span<uint8_t> window) {
  std::lock_guard<std::mutex> hold(lock_);
  // Example: positions 100 and 500, offset 400: upper_bound lands on 500, one step back gives 100,
  // unless from exceeds 100.
  auto at = entries_.upper_bound({member, offset});
  // The nearest before it, or with `withCrc` the nearest that knows its CRC-32.
  for (;;) {
    if (at == entries_.begin()) return false;
    --at;
    if (at->first.first != member || at->first.second < from) return false;
    if (!withCrc || at->second.checkpoint.crcKnown) break;
  }
  Touch(at->second);
  checkpoint = at->second.checkpoint;
  if (window.size() == seek::kWindowSize) std::memcpy(window.data(), at->second.window.get(), window.size());
  return true;
}

uint64_t CheckpointCache::Bytes() {
  std::lock_guard<std::mutex> hold(lock_);
  return bytes_;
}

size_t CheckpointCache::Count() {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

}  // namespace mount
