#include "seek/seek_points.h"

#include <cerrno>
#include <cstdio>

#include "platform/process.h"

namespace seek {

std::string SeekPointText(uint32_t compressedPos, uint32_t uncompressedPos, uint32_t seekInfoSize) {
  char line[64];
  std::snprintf(line, sizeof line, "%10d%15d%15d", static_cast<int32_t>(compressedPos),
                static_cast<int32_t>(uncompressedPos), static_cast<int32_t>(seekInfoSize));
  return line;
}

int LoadSeekPoints(Scanner& s, std::vector<SeekPointItem>& items) {
  items.clear();
  if (!s.scanFile.IsOpen()) return EBADF;
  // The items share the file; it closes with the last of them. Its name goes
  // now, so nothing is left behind whatever happens next.
  auto file = std::make_shared<const platform::File>(std::move(s.scanFile));
  platform::TryDelete(file->name);
  const uint64_t end = platform::Size(*file);
  uint8_t header[scan_record::kSize];
  for (uint64_t pos = 0; pos < end;) {
    platform::ReadExactAt(*file, pos, header, sizeof header);
    SeekPointItem item;
    item.record = scan_record::Decode(header);
    const uint32_t size = item.record.seekInfoSize;
    item.text = SeekPointText(item.record.compressedPos, item.record.uncompressedPos, size);
    item.infoFile = file;
    item.infoOffset = pos + scan_record::kSize;
    pos = item.infoOffset + size;
    if (pos > end) platform::RunTimeError(platform::kReadError, file->name, "scan file cut short");
    items.push_back(std::move(item));
  }
  return 0;
}

std::vector<uint8_t> SeekInfoOf(const SeekPointItem& item) {
  if (!item.infoFile) return item.info;
  std::vector<uint8_t> info(item.record.seekInfoSize);
  if (!info.empty()) platform::ReadExactAt(*item.infoFile, item.infoOffset, info.data(), info.size());
  return info;
}

}  // namespace seek
