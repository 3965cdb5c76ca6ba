// The window access log and the seek info built from it.
//
// A decoder that resumes at a seek point needs some of the window as it stood
// there: the bytes decoded since the last flush (its next flush hands them
// out), and every byte from before the seek point that a back-reference reads
// while the next 32768 bytes are decoded (after that, nothing from before
// the seek point is in reach). The log keeps, in absolute output offsets, the
// reads of back-references; the seek info of a point is built once the
// decoder has gone 32768 bytes past it, or the stream has ended.
#pragma once

#include <cstdint>
#include <vector>

#include "inflate/engine.h"

namespace seek {

// Largest seek info kept as runs; beyond it the whole window is cheaper.
constexpr uint32_t kWholeWindowInfoSize = inflater::kWindowSize + 4;

using AccessRange = inflater::CopyRecord;

// Reads in the order of the copies, so targets never decrease. The live
// entries are ranges[head, tail); a running engine appends behind them
// itself (see AttachAccessLog).
struct AccessLog {
  std::vector<AccessRange> ranges;
  size_t head = 0;
  size_t tail = 0;
};

void LogAccess(AccessLog& log, int64_t source, uint64_t target, uint32_t length);
void ClearAccessLog(AccessLog& log);
// Forgets the reads of copies that start before `target`.
void DropAccessesBefore(AccessLog& log, uint64_t target);

// Lets the engine append to the log. What it appended counts once
// TakeEngineAccesses has run; when its room is used up, MakeRoom and attach
// again.
void AttachAccessLog(AccessLog& log, inflater::EngineHooks& hooks);
void TakeEngineAccesses(AccessLog& log, const inflater::EngineHooks& hooks);
void MakeRoom(AccessLog& log);

// Builds the seek info of the seek point at absolute output offset `point`:
// runs of (offset, length, bytes), little-endian, in increasing offset order,
// with at least one unneeded byte between two runs. The bytes are the window
// as it stood at the point, taken from the engine's history.
void BuildSeekInfo(const AccessLog& log, uint64_t point, const inflater::Engine& engine, std::vector<uint8_t>& info);

// Checks that `info` is a well-formed run list (what LoadSeekInfo relies on).
bool ValidSeekInfo(const uint8_t* info, uint32_t size);

}  // namespace seek
