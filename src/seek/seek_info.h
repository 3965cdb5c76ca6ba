// The seek info: the window bytes a decoder that resumes at a seek point
// needs, as runs of (window offset u16, length u16, that many bytes),
// little-endian, in increasing offset order, with at least one byte left out
// between two runs. It holds every window offset below the point's window
// position (the bytes decoded since the last flush, which the next flush
// hands out) and every older offset that a back-reference reads while the
// next kWindowSize bytes are decoded (after that, nothing from before the
// point is in reach). Built, checked and laid into a window here and nowhere
// else.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "inflate/engine.h"
#include "seek/access_log.h"

namespace seek {

struct Run;

// Largest seek info kept as runs; beyond it the whole window as one run is
// cheaper, and every size stays within 16 bits.
constexpr uint32_t kWholeWindowInfoSize = inflater::kWindowSize + 4;

// Which window offsets a seek info holds: all below the point's window
// position and those read (the scan file's and the classic OMZ file's), or
// only those read (OMZ 2's: its reader serves nothing before the point).
enum class SeekInfoKind { Whole, ReadOnly };

// Builds the seek info of the point at output offset `point` from the reads
// in `log`, its bytes taken from what `run` has decoded (the window as it
// stood at the point, which the run still holds a window later).
void BuildSeekInfo(const AccessLog& log, uint64_t point, const Run& run, std::vector<uint8_t>& info,
                   SeekInfoKind kind = SeekInfoKind::Whole);

// The same in two steps, for a scan that decodes a member in pieces whose
// place in the window it learns late: the offsets a seek info holds are
// marked, then the info is written with its bytes.
//
// One bit per offset of a window.
struct InfoMap {
  std::array<uint64_t, inflater::kWindowSize / 64> words{};
  void Mark(uint32_t from, uint32_t to);  // [from, to), to <= kWindowSize
  // `length` offsets from `from`, going on at offset 0 past the window's end.
  void MarkWrapped(uint32_t from, uint32_t length);
  // Next marked (clear) offset at or after `from`, or kWindowSize.
  uint32_t NextMarked(uint32_t from) const;
  uint32_t NextClear(uint32_t from) const;
};

// Marks what the copies of the window after the point at output offset
// `point` (offsets as in `log`) read from before it, a byte at offset x
// landing at window offset (x - point + windowPos) mod kWindowSize. The
// point's own window below `windowPos` is not marked.
void MarkReads(const AccessLog& log, uint64_t point, uint32_t windowPos, InfoMap& map);

// Appends the decoded bytes at output offsets [from, from + n) to `out`.
struct ByteSource {
  void (*append)(const void* context, int64_t from, uint32_t n, std::vector<uint8_t>& out) = nullptr;
  const void* context = nullptr;
};

// Writes the seek info of the point at output offset `point`, at window
// position `windowPos`, holding every offset marked in `map` (or the whole
// window, when that is smaller; `map` is changed then).
void EmitSeekInfo(InfoMap& map, uint64_t point, uint32_t windowPos, ByteSource bytes, std::vector<uint8_t>& info);

// Whether `info` is a well-formed run list (what LoadSeekInfo relies on).
bool ValidSeekInfo(std::span<const uint8_t> info);

// A seek info packed for OMZ 2, where it is deflated: the run count, then
// each run's gap from the last one's end and its length (varints), then the
// runs' bytes together, so that the numbers and the window bytes each come
// in one piece. Never longer than the run list it packs.
std::vector<uint8_t> PackSeekInfo(std::span<const uint8_t> info);
// The run list back; false for bytes that are no packed seek info.
bool UnpackSeekInfo(std::span<const uint8_t> packed, std::vector<uint8_t>& info);

// Lays the runs of a seek info into the window of a run that resumes at
// window position `windowPos`. False, with nothing laid, for a seek info
// that is not a well-formed run list.
bool LoadSeekInfo(inflater::Engine& e, std::span<const uint8_t> info, uint16_t windowPos);

}  // namespace seek
