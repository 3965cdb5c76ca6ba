#include <cstring>
#include <new>

#include "inflate/bits.h"
#include "inflate/engine.h"

namespace inflater {

namespace {
// The history holds this many windows; when the window reaches its end, the
// two windows before it move to the front, so that cost is paid rarely.
constexpr uint32_t kHistoryWindows = 16;
constexpr uint32_t kHistoryBytes = kHistoryWindows * kWindowSize;
// Match copies may write a word past their end.
constexpr uint32_t kCopySlack = 64;
}  // namespace

Engine::Engine() = default;

Engine::~Engine() {
  FreeDecodeTable(fixedLiteral);
  FreeDecodeTable(fixedDistance);
}

bool AllocateWindow(Engine& e) {
  // Cleared, so that nothing stale can reach an output or a seek info.
  e.history.reset(new (std::nothrow) uint8_t[kHistoryBytes + kCopySlack]());
  if (!e.history) return false;
  e.Window = e.history.get() + 2 * kWindowSize;
  e.WindowPos = 0;
  e.windowBase = e.sink.OutputCount;
  return true;
}

void FreeWindow(Engine& e) {
  e.history.reset();
  e.Window = nullptr;
}

bool FlushWindow(Engine& e, uint32_t n) {
  if (e.hooks.output && n > 0) e.hooks.output(e.hooks.context, e.Window, n);
  OutputSink& s = e.sink;
  uint32_t skip = 0;
  if (s.OutputCount < s.RangeStart) {
    if (s.RangeStart - s.OutputCount >= n) {
      s.OutputCount += n;
      return true;
    }
    skip = s.RangeStart - s.OutputCount;
    n -= skip;
    s.OutputCount = s.RangeStart;
  }
  const uint64_t rangeEnd = uint64_t{s.RangeStart} + s.RangeLength;
  uint32_t take = n;
  bool more = true;
  if (rangeEnd < uint64_t{s.OutputCount} + n) {
    take = rangeEnd > s.OutputCount ? static_cast<uint32_t>(rangeEnd - s.OutputCount) : 0;
    more = false;
  }
  if (s.RangeDest && take > 0) std::memcpy(s.RangeDest + s.RangeCopied, e.Window + skip, take);
  s.RangeCopied += take;
  s.OutputCount += take;
  return more;
}

namespace detail {

void AdvanceWindow(Engine& e) {
  if (e.hooks.flush) e.hooks.flush(e.hooks.context);
  e.windowBase += kWindowSize;
  e.WindowPos = 0;
  e.Window += kWindowSize;
  if (e.Window + kWindowSize > e.history.get() + kHistoryBytes) {
    std::memmove(e.history.get(), e.Window - 2 * kWindowSize, 2 * kWindowSize);
    e.Window = e.history.get() + 2 * kWindowSize;
  }
}

}  // namespace detail

const uint8_t* HistoryAt(const Engine& e, int64_t pos) {
  return e.Window + (pos - static_cast<int64_t>(e.windowBase));
}

void PlaceWindowBytes(Engine& e, uint32_t windowPos, uint32_t offset, const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; i++) {
    const uint32_t w = offset + i;
    if (w >= kWindowSize) break;
    uint8_t* dst = w < windowPos ? e.Window + w : e.Window - kWindowSize + w;
    *dst = bytes[i];
  }
}

}  // namespace inflater
