// The seek points of the last scan, read back from its scan file, as the
// seek-point screen and omztool list them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"
#include "seek/record.h"
#include "seek/scan.h"

namespace seek {

// A seek point of the last scan. Its seek info stays in the scan file, at
// `infoOffset` (a big member has thousands of points of up to 32 KiB each),
// so that a point takes a few dozen bytes in memory.
struct SeekPointItem {
  SeekRecord record;
  uint64_t infoOffset = 0;
  bool marked = false;
};

// Walks the records of a scan file in order, a piece at a time.
struct SeekPointReader {
  const platform::File* file = nullptr;
  uint64_t pos = 0;
  uint64_t end = 0;
  std::vector<uint8_t> buffer;
  uint64_t bufferStart = 0;
};

// Starts reading the records of the scanner's last scan and deletes the
// scan file's name; the records stay in the open file (s.scanFile) until
// the scanner scans again. Returns 0, or errno when there is no scan file.
int OpenSeekPoints(Scanner& s, SeekPointReader& reader);
// The next point; false after the last. A record cut short or out of shape
// stops the program with a read error (the file is our own).
bool NextSeekPoint(SeekPointReader& reader, SeekPointItem& item);

// OpenSeekPoints and every point in a list.
int LoadSeekPoints(Scanner& s, std::vector<SeekPointItem>& items);

// A point's seek info, read from the scan file.
std::vector<uint8_t> SeekInfoOf(const platform::File& scanFile, const SeekPointItem& item);

// The line shown for a point: "   compressed    uncompressed     info size"
// in columns of 10, 15 and 15.
std::string SeekPointText(const SeekRecord& record);

}  // namespace seek
