/*
 * Builds, checks, packs and loads seek info: runs of window bytes, each a 4-byte header of a
 * 16-bit window offset and length followed by the bytes, in rising offset order and never
 * touching. BuildSeekInfo marks the needed offsets in an InfoMap bitmap (below the point for the
 * whole kind, plus every logged read reaching before the point), and EmitSeekInfo turns maximal
 * marked stretches into runs, reading their bytes through a ByteSource. PackSeekInfo rewrites a
 * seek info as varint gaps and lengths followed by all bytes, UnpackSeekInfo reverses it and
 * validates, and LoadSeekInfo places validated runs into the engine's window.
 */
#include "seek/seek_info.h"

#include <algorithm>
#include <array>
#include <bit>

#include "seek/record.h"
#include "seek/run.h"

namespace seek {

using inflater::kWindowMask;
using inflater::kWindowSize;

void InfoMap::Mark(uint32_t from, uint32_t to) {
  while (from < to) {
    const uint32_t word = from / 64;
    const uint32_t bit = from % 64;
    // A range split across words is marked piece by piece: Mark(60, 70) sets bits 60..63 of word
    // 0, then bits 0..5 of word 1.
    const uint32_t n = std::min(64 - bit, to - from);
    // A full word is special-cased because shifting a 64-bit one by 64 is undefined.
    const uint64_t bits = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1) << bit;
    words[word] |= bits;
    from += n;
  }
}

void InfoMap::MarkWrapped(uint32_t from, uint32_t length) {
  // A range past the window's end wraps to offset 0: from 32760 with length 20 marks 32760..32767
  // and 0..11.
  if (from + length <= kWindowSize) {
    Mark(from, from + length);
  } else {
    Mark(from, kWindowSize);
    Mark(0, from + length - kWindowSize);
  }
}

namespace {

uint32_t NextIn(const InfoMap& map, uint32_t from, bool clear) {
  while (from < kWindowSize) {
    uint64_t w = map.words[from / 64];
    // Inverting the word lets one loop find either the next set or the next clear bit.
    if (clear) w = ~w;
    w >>= from % 64;
    if (w) return std::min<uint32_t>(kWindowSize, from + static_cast<uint32_t>(std::countr_zero(w)));
    // Nothing left in this word: go on from the next word's first bit.
    from = (from / 64 + 1) * 64;
  }
  return kWindowSize;
}

void AppendDecoded(const void* context, int64_t from, uint32_t n, std::vector<uint8_t>& out) {
  const uint8_t* bytes = DecodedAt(*static_cast<const Run*>(context), from);
  out.insert(out.end(), bytes, bytes + n);
}

}  // namespace

uint32_t InfoMap::NextMarked(uint32_t from) const { return NextIn(*this, from, false); }
uint32_t InfoMap::NextClear(uint32_t from) const { return NextIn(*this, from, true); }

void MarkReads(const AccessLog& log, uint64_t point, uint32_t windowPos, InfoMap& map) {
  const int64_t pt = static_cast<int64_t>(point);
  const int64_t base = pt - windowPos;  // the output offset at window offset 0
  const auto live = log.ranges.begin() + static_cast<long>(log.head);
  const auto liveEnd = log.ranges.begin() + static_cast<long>(log.tail);
  // The live entries lie between head and tail and are searched as sorted by target; copies
  // written before the point are skipped.
  auto first = std::lower_bound(live, liveEnd, point, [](const AccessRange& r, uint64_t t) { return r.target < t; });
  for (auto it = first; it != liveEnd; ++it) {
    // A copy that starts a window past the point can no longer reach before it.
    if (it->target >= point + kWindowSize) break;
    // A read from at or after the point finds its bytes decoded by the resumed run itself, so only
    // the part before the point is marked.
    if (it->source >= pt) continue;
    const int64_t end = std::min<int64_t>(it->source + it->length, pt);
    // The masked difference gives the window offset even for the previous window: with the point
    // at 100000, windowPos is 1696 and base 98304, so source 70000 maps to offset 4464.
    map.MarkWrapped(static_cast<uint32_t>(it->source - base) & kWindowMask, static_cast<uint32_t>(end - it->source));
  }
}

void EmitSeekInfo(InfoMap& map, uint64_t point, uint32_t windowPos, ByteSource bytes, std::vector<uint8_t>& info) {
  const uint32_t P = windowPos;
  const int64_t base = static_cast<int64_t>(point) - P;  // output offset of window offset 0

  uint32_t size = 0;
  for (uint32_t i = map.NextMarked(0); i < kWindowSize;) {
    const uint32_t end = map.NextClear(i);
    // Each run costs its bytes plus its 4-byte header.
    size += end - i + 4;
    i = map.NextMarked(end);
  }

  info.clear();
  if (size > kWholeWindowInfoSize) {
    // When the runs together would cost more than the whole window's info, the whole window is
    // emitted instead.
    map.Mark(0, kWindowSize);
    size = kWholeWindowInfoSize;
  }
  info.reserve(size);
  for (uint32_t i = map.NextMarked(0); i < kWindowSize;) {
    const uint32_t end = map.NextClear(i);
    uint8_t header[4];
    SetU16(header, i);
    SetU16(header + 2, end - i);
    info.insert(info.end(), header, header + 4);
    // Offsets below P hold this window's bytes, the others the last one's:
    // each side is contiguous in the output.
    const uint32_t split = std::clamp(P, i, end);
    if (split > i) bytes.append(bytes.context, base + i, split - i, info);
    // With P 1696 and a run 1000..3000, 696 bytes come from base + 1000 and 1304 from base - 32768
    // + 1696.
    if (end > split) bytes.append(bytes.context, base - static_cast<int64_t>(kWindowSize) + split, end - split, info);
    i = map.NextMarked(end);
  }
}

void BuildSeekInfo(const AccessLog& log, uint64_t point, const Run& run, std::vector<uint8_t>& info, SeekInfoKind kind) {
  const uint32_t P = static_cast<uint32_t>(point & kWindowMask);
  InfoMap map;
  // The whole kind always holds every byte of the point's window below it; reads can still add the
  // offsets above.
  if (kind == SeekInfoKind::Whole) map.Mark(0, P);
  MarkReads(log, point, P, map);
  EmitSeekInfo(map, point, P, {AppendDecoded, &run}, info);
}

bool ValidSeekInfo(std::span<const uint8_t> bytes) {
  const uint8_t* info = bytes.data();
  const size_t size = bytes.size();
  size_t pos = 0;
  // Starting at -1 lets the first run begin at offset 0.
  int64_t lastEnd = -1;
  while (pos < size) {
    if (size - pos < 4) return false;
    const uint32_t offset = GetU16(info + pos);
    const uint32_t length = GetU16(info + pos + 2);
    // A run of 32768 bytes has its length stored as 32768, which fits.
    if (length == 0 || offset + length > kWindowSize) return false;
    // Emitted runs are maximal stretches, so two runs that touch can only come from other data.
    if (static_cast<int64_t>(offset) <= lastEnd) return false;  // overlapping or touching
    // The run's bytes must all lie within the buffer.
    if (size - pos - 4 < length) return false;
    lastEnd = offset + length;
    pos += 4 + length;
  }
  return true;
}

namespace {

void PutVarint(std::vector<uint8_t>& out, uint32_t v) {
  // Seven bits go out per byte, lowest first, with the high bit telling more follow: 300 becomes
  // 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// False past the end, or for a number of more than 21 bits (no field needs one).
bool GetVarint(std::span<const uint8_t> in, size_t& at, uint32_t& v) {
  v = 0;
  // Three bytes hold 21 bits, enough for any offset, gap, length or run count up to 32768.
  for (uint32_t shift = 0; shift < 21; shift += 7) {
    if (at == in.size()) return false;
    const uint8_t b = in[at++];
    v |= uint32_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

}  // namespace

std::vector<uint8_t> PackSeekInfo(std::span<const uint8_t> info) {
  std::vector<uint8_t> numbers, bytes;
  uint32_t runs = 0, lastEnd = 0;
  // Expects a valid seek info; the first gap is counted from offset 0, so runs (10,5) and (20,3)
  // store the numbers 10, 5, 5, 3.
  for (size_t pos = 0; pos + 4 <= info.size();) {
    const uint32_t offset = GetU16(info.data() + pos);
    const uint32_t length = GetU16(info.data() + pos + 2);
    PutVarint(numbers, offset - lastEnd);
    PutVarint(numbers, length);
    bytes.insert(bytes.end(), info.begin() + static_cast<long>(pos + 4),
                 info.begin() + static_cast<long>(pos + 4 + length));
    lastEnd = offset + length;
    pos += 4 + length;
    runs++;
  }
  std::vector<uint8_t> out;
  PutVarint(out, runs);
  out.insert(out.end(), numbers.begin(), numbers.end());
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

bool UnpackSeekInfo(std::span<const uint8_t> packed, std::vector<uint8_t>& info) {
  info.clear();
  size_t at = 0;
  uint32_t runs = 0;
  // The count is bounded before the list is allocated from it.
  if (!GetVarint(packed, at, runs) || runs > kWindowSize) return false;
  std::vector<std::pair<uint32_t, uint32_t>> list(runs);
  // Offsets add up in 64 bits so large gaps cannot wrap past the window check.
  uint64_t offset = 0, total = 0;
  for (auto& [o, n] : list) {
    uint32_t gap = 0;
    if (!GetVarint(packed, at, gap) || !GetVarint(packed, at, n)) return false;
    offset += gap;
    if (offset + n > kWindowSize) return false;
    o = static_cast<uint32_t>(offset);
    offset += n;
    total += n;
  }
  // The bytes after the numbers must be exactly the runs' total, no more and no fewer.
  if (packed.size() - at != total) return false;
  for (const auto& [o, n] : list) {
    uint8_t header[4];
    SetU16(header, o);
    SetU16(header + 2, n);
    info.insert(info.end(), header, header + 4);
    info.insert(info.end(), packed.begin() + static_cast<long>(at), packed.begin() + static_cast<long>(at + n));
    at += n;
  }
  // The rebuilt info still goes through ValidSeekInfo, which rejects zero lengths and runs a zero
  // gap makes touch.
  return ValidSeekInfo(info);
}

bool LoadSeekInfo(inflater::Engine& e, std::span<const uint8_t> info, uint16_t windowPos) {
  // Checked as a whole first, so a bad seek info places no bytes at all.
  if (!ValidSeekInfo(info)) return false;
  for (size_t pos = 0; pos < info.size();) {
    const uint32_t offset = GetU16(info.data() + pos);
    const uint32_t length = GetU16(info.data() + pos + 2);
    pos += 4;
    inflater::PlaceWindowBytes(e, windowPos, offset, info.data() + pos, length);
    pos += length;
  }
  return true;
}

}  // namespace seek
