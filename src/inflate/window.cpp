#include <algorithm>
#include <cstring>
#include <new>

#include "inflate/bits.h"
#include "inflate/codes.h"
#include "inflate/engine.h"

namespace inflater {

namespace {
// Match copies may write a few words past their end.
constexpr uint32_t kCopySlack = 64;
static_assert(kCopySlack >= detail::kMaxCopyOverrun);
}  // namespace

Engine::Engine() = default;

Engine::~Engine() {
  FreeDecodeTable(fixedLiteral);
  FreeDecodeTable(fixedDistance);
  FreeDecodeTable(dynamicLiteral);
  FreeDecodeTable(dynamicDistance);
}

bool AllocateWindow(Engine& e, uint64_t outputCount) {
  // The windows a run can read before writing them (the current one and the
  // two before it) are cleared, so that nothing stale can reach an output or
  // a seek info; the rest of the history is written before it is read.
  if (e.historyWindows < 4) e.historyWindows = 4;
  if (e.history && e.historyAllocated != e.historyWindows) e.history.reset();
  if (!e.history) {
    e.history.reset(new (std::nothrow) uint8_t[size_t{e.historyWindows} * kWindowSize + kCopySlack]);
    e.historyAllocated = e.history ? e.historyWindows : 0;
  }
  if (!e.history) return false;
  std::memset(e.history.get(), 0, 3 * kWindowSize + kCopySlack);
  e.Window = e.history.get() + 2 * kWindowSize;
  e.WindowPos = 0;
  e.windowBase = e.sink.OutputCount = e.validFrom = outputCount;
  e.windowBefore = 0;
  return true;
}

void FreeWindow(Engine& e) {
  // The buffer stays for the engine's next run; it is cleared again then.
  e.Window = nullptr;
}

bool SinkSatisfied(const Engine& e) {
  const OutputSink& s = e.sink;
  return s.stopAtEnd && s.OutputCount >= s.RangeStart + s.RangeLength;
}

bool FlushWindow(Engine& e, uint32_t n) {
  if (e.hooks.output && n > 0) e.hooks.output(e.hooks.context, e.Window, n);
  OutputSink& s = e.sink;
  const uint64_t rangeEnd = s.RangeStart + s.RangeLength;
  uint64_t skip = 0;
  if (s.OutputCount < s.RangeStart) {
    if (s.RangeStart - s.OutputCount >= n) {
      s.OutputCount += n;
      return !(s.stopAtEnd && s.OutputCount >= rangeEnd);
    }
    skip = s.RangeStart - s.OutputCount;
    n -= static_cast<uint32_t>(skip);
    s.OutputCount = s.RangeStart;
  }
  uint64_t take = n;
  bool more = true;
  if (rangeEnd < s.OutputCount + n) {
    take = rangeEnd > s.OutputCount ? rangeEnd - s.OutputCount : 0;
    more = false;
  }
  if (s.RangeDest && take > 0) std::memcpy(s.RangeDest + s.RangeCopied, e.Window + skip, take);
  s.RangeCopied += take;
  s.OutputCount += take;
  if (s.stopAtEnd && s.OutputCount >= rangeEnd) more = false;
  return more;
}

namespace detail {

void AdvanceWindow(Engine& e) {
  if (e.hooks.flush) e.hooks.flush(e.hooks.context);
  e.windowBase += kWindowSize;
  e.WindowPos = 0;
  e.Window += kWindowSize;
  if (e.Window + kWindowSize > e.history.get() + size_t{e.historyAllocated} * kWindowSize) {
    std::memmove(e.history.get(), e.Window - 2 * kWindowSize, 2 * kWindowSize);
    e.Window = e.history.get() + 2 * kWindowSize;
  }
}

}  // namespace detail

const uint8_t* HistoryAt(const Engine& e, int64_t pos) { return e.Window + (pos - static_cast<int64_t>(e.windowBase)); }

uint64_t HistoryEnd(const Engine& e) {
  return e.windowBase + static_cast<uint64_t>(e.history.get() + size_t{e.historyAllocated} * kWindowSize - e.Window);
}

void PlaceWindowBytes(Engine& e, uint32_t windowPos, uint32_t offset, const uint8_t* bytes, uint32_t length) {
  if (offset >= kWindowSize) return;
  length = std::min(length, kWindowSize - offset);
  // Offsets below windowPos go to this window, the others to the one before.
  const uint32_t split = std::clamp(windowPos, offset, offset + length);
  std::memcpy(e.Window + offset, bytes, split - offset);
  std::memcpy(e.Window - kWindowSize + split, bytes + (split - offset), offset + length - split);
  // The lowest output offset placed: the previous window's first byte
  // placed, else this window's.
  const uint64_t first = split < offset + length ? e.windowBase + split : e.windowBase + offset;
  const uint64_t lowest = split < offset + length ? (first >= kWindowSize ? first - kWindowSize : 0) : first;
  e.validFrom = std::min(e.validFrom, lowest);
}

}  // namespace inflater
