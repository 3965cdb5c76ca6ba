// The seek points of the last scan, read back from its scan file, as the
// seek-point screen and omztool list them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "seek/record.h"
#include "seek/scan.h"

namespace seek {

// A seek point with where its seek info lives: left in the scan file (a big
// member has thousands of points of up to 32 KiB each), or held in `info`.
struct SeekPointItem {
  SeekRecord record;
  std::shared_ptr<const platform::File> infoFile;
  uint64_t infoOffset = 0;
  std::vector<uint8_t> info;
  std::string text;  // the line shown for the point
  bool marked = false;
};

// Reads the records of the last scan back from the scanner's scan file and
// deletes its name; the seek infos stay in the (now nameless) file until the
// last item is released. Returns 0, or errno when there is no scan file; a
// file cut short stops the program with a read error.
int LoadSeekPoints(Scanner& s, std::vector<SeekPointItem>& items);

std::vector<uint8_t> SeekInfoOf(const SeekPointItem& item);

// "   compressed    uncompressed     info size" columns: 10, 15, 15.
std::string SeekPointText(uint32_t compressedPos, uint32_t uncompressedPos, uint32_t seekInfoSize);

}  // namespace seek
