// What tests of the seek layer need besides its interface.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/files.h"
#include "seek/access_log.h"
#include "seek/record.h"
#include "support/deflate_streams.h"

namespace testing_support {

// A listed point's seek info, read from the scan file (or OMZ file) it lies in.
Bytes SeekInfoOf(const platform::File& file, const seek::SeekPointItem& item);

// The points that thinning by `every` keeps (seek::PointsKept), marked.
std::vector<seek::SeekPointItem> MarkedKept(const std::vector<seek::SeekPointItem>& points, uint64_t every);

// Appends a read to the log, as the engine does while it decodes.
void LogAccess(seek::AccessLog& log, int64_t source, uint64_t target, uint32_t length);

}  // namespace testing_support
