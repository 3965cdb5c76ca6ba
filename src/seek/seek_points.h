// The seek points of the last scan, read back from its scan file, as the
// seek-point screen and omztool list them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "seek/record.h"
#include "seek/recorder.h"

namespace seek {

// Walks the records of a scan file in order, a piece at a time. An item's
// seek info stays in the file, at its infoOffset (a big member has
// thousands of points of up to 32 KiB each).
struct SeekPointReader {
  const platform::File* file = nullptr;
  uint64_t pos = 0;
  uint64_t end = 0;
  std::vector<uint8_t> buffer;
  uint64_t bufferStart = 0;
  platform::Error error;  // a record cut short or out of shape: the walk ends
};

// Starts reading the records of the recorder's last scan and deletes the
// scan file's name; the records stay in the open file (r.scanFile) until
// the recorder records again.
platform::Error OpenSeekPoints(Recorder& r, SeekPointReader& reader);
// The next point; false after the last, or at damage (reader.error).
bool NextSeekPoint(SeekPointReader& reader, SeekPointItem& item);

// OpenSeekPoints and every point in a list.
platform::Error LoadSeekPoints(Recorder& r, std::vector<SeekPointItem>& items);

// The line shown for a point: "   compressed    uncompressed     info size"
// in columns of 10, 15 and 15 (a longer number takes more room).
std::string SeekPointText(const SeekPoint& point);

}  // namespace seek
