// Sources: files read through a function, each call of which may be a
// request over a network. What costs is the number of calls, so small
// reads are gathered: a miss fetches a piece of at least kFirstFetch bytes,
// growing while reads go forward (a walk over records, a decoder taking its
// input), and a caller that knows what it will read says so (WillRead).
// A call that fails, or delivers less than the source's size promised,
// fails the read: no byte of it is handed out or kept.
#include "platform/source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

using Piece = SourceReader::Piece;

bool Fail(SourceReader& s, const std::string& why) {
  s.failures++;
  s.failure = s.name + ": " + why;
  errno = EIO;
  return false;
}

// Fills `dst` with [pos, pos + n) of the source, calling it as often as it
// takes (a call may deliver less than asked).
bool Fetch(SourceReader& s, uint64_t pos, uint8_t* dst, uint64_t n) {
  for (uint64_t got = 0; got < n;) {
    const uint64_t at = pos + got;
    const int64_t r = s.source.readAt(dst + got, static_cast<size_t>(n - got), at, s.source.user);
    if (r < 0) return Fail(s, "reading " + std::to_string(n - got) + " bytes at offset " + std::to_string(at) + " failed");
    if (r == 0)
      return Fail(s, "the source ends at offset " + std::to_string(at) + ", before its size of " +
                         std::to_string(s.source.size) + " bytes");
    if (static_cast<uint64_t>(r) > n - got)
      return Fail(s, "the source gave more bytes than asked for at offset " + std::to_string(at));
    got += static_cast<uint64_t>(r);
  }
  return true;
}

// The piece holding `pos`, or null.
Piece* PieceAt(SourceReader& s, uint64_t pos) {
  for (Piece& p : s.pieces)
    if (pos >= p.start && pos - p.start < p.bytes.size()) return &p;
  return nullptr;
}

// Where the cached bytes after `pos` begin (the size when none are), and
// where those before it end (0 when none are).
uint64_t NextCached(const SourceReader& s, uint64_t pos) {
  uint64_t next = s.source.size;
  for (const Piece& p : s.pieces)
    if (p.start > pos) next = std::min(next, p.start);
  return next;
}
uint64_t PreviousCachedEnd(const SourceReader& s, uint64_t pos) {
  uint64_t end = 0;
  for (const Piece& p : s.pieces)
    if (p.start + p.bytes.size() <= pos) end = std::max<uint64_t>(end, p.start + p.bytes.size());
  return end;
}

// Fetches [from, to) into a new piece, giving up the least recently read
// ones past the cache's bounds.
bool AddPiece(SourceReader& s, uint64_t from, uint64_t to) {
  Piece piece;
  piece.start = from;
  piece.bytes.resize(static_cast<size_t>(to - from));
  if (!Fetch(s, from, piece.bytes.data(), to - from)) return false;
  piece.used = ++s.clock;
  s.cached += piece.bytes.size();
  s.pieces.push_back(std::move(piece));
  while (s.pieces.size() > 1 && (s.cached > kCacheBytes || s.pieces.size() > kMostPieces)) {
    auto oldest = std::min_element(s.pieces.begin(), s.pieces.end() - 1,
                                   [](const Piece& a, const Piece& b) { return a.used < b.used; });
    s.cached -= oldest->bytes.size();
    s.pieces.erase(oldest);
  }
  return true;
}

}  // namespace

uint64_t SourceSize(const SourceReader& s) { return s.source.size; }

long SourceReadAt(SourceReader& s, uint64_t pos, void* buf, size_t n) {
  std::lock_guard<std::mutex> hold(s.lock);
  const uint64_t size = s.source.size;
  if (pos >= size || n == 0) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size - pos));
  uint8_t* out = static_cast<uint8_t*>(buf);
  for (size_t done = 0; done < n;) {
    const uint64_t at = pos + done;
    const uint64_t want = n - done;
    if (Piece* p = PieceAt(s, at)) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(want, p->start + p->bytes.size() - at));
      std::memcpy(out + done, p->bytes.data() + (at - p->start), k);
      p->used = ++s.clock;
      done += k;
      continue;
    }
    const bool forward = s.lastEnd != UINT64_MAX && at >= s.lastEnd && at - s.lastEnd <= s.window;
    s.window = forward ? std::min(2 * s.window, kMostFetch) : kFirstFetch;
    const uint64_t next = NextCached(s, at);
    if (want >= kMostFetch) {
      // Large enough to be a request of its own, and not kept.
      const uint64_t k = std::min(want, next - at);
      if (!Fetch(s, at, out + done, k)) return -1;
      done += static_cast<size_t>(k);
      continue;
    }
    // At least the window, up to the next cached bytes; near the end of
    // the source, reaching back (a tail read finds what lies before it).
    const uint64_t to = std::min(next, at + std::max(want, s.window));
    uint64_t from = at;
    if (to - from < s.window && to == size)
      from = std::max(PreviousCachedEnd(s, at), size > s.window ? size - s.window : 0);
    from = std::min(from, at);
    if (!AddPiece(s, from, to)) return -1;
  }
  s.lastEnd = pos + n;
  return static_cast<long>(n);
}

void OpenSource(File& f, const Source& source, const std::string& name) {
  if (f.IsOpen()) TryClose(f);
  f.name = name;
  f.source = std::make_shared<SourceReader>();
  f.source->source = source;
  f.source->name = name;
}

bool IsSource(const File& f) { return f.source != nullptr; }

void WillRead(const File& f, uint64_t pos, uint64_t n) {
  if (!f.source) return;
  SourceReader& s = *f.source;
  std::lock_guard<std::mutex> hold(s.lock);
  const uint64_t size = s.source.size;
  if (pos >= size) return;
  const uint64_t end = std::min(size, pos + std::min(n, kMostHint));
  // Reads go on from there: one past the range is a read going forward.
  s.lastEnd = pos;
  // What of it is cached already is not fetched again.
  while (pos < end) {
    if (const Piece* p = PieceAt(s, pos)) {
      pos = p->start + p->bytes.size();
      continue;
    }
    const uint64_t to = std::min(end, NextCached(s, pos));
    if (!AddPiece(s, pos, to)) return;  // counted as a failed read: the caller finds out
    pos = to;
  }
}

uint64_t FailedReads(const File& f) {
  if (!f.source) return 0;
  std::lock_guard<std::mutex> hold(f.source->lock);
  return f.source->failures;
}

std::string LastReadFailure(const File& f) {
  if (!f.source) return "";
  std::lock_guard<std::mutex> hold(f.source->lock);
  return f.source->failure;
}

}  // namespace platform
