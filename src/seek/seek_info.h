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
