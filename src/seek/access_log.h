// The window access log: the reads of back-references, in absolute output
// offsets, kept from a seek point until its seek info can be built (the
// decoder has gone a window past it, or the stream has ended).
#pragma once

#include <cstdint>
#include <vector>

#include "inflate/engine.h"

namespace seek {

using AccessRange = inflater::CopyRecord;

// Reads in the order of the copies, so targets never decrease. The live
// entries are ranges[head, tail); a running engine appends behind them
// itself (see AttachAccessLog).
struct AccessLog {
  std::vector<AccessRange> ranges;
  size_t head = 0;
  size_t tail = 0;
};

void ClearAccessLog(AccessLog& log);
// Forgets the reads of copies that start before `target`.
void DropAccessesBefore(AccessLog& log, uint64_t target);

// Lets the engine append to the log. What it appended counts once
// TakeEngineAccesses has run; when its room is used up, MakeRoom and attach
// again.
void AttachAccessLog(AccessLog& log, inflater::EngineHooks& hooks);
void TakeEngineAccesses(AccessLog& log, const inflater::EngineHooks& hooks);
void MakeRoom(AccessLog& log);

}  // namespace seek
