#include "seek/seek_points.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/process.h"
#include "seek/access_log.h"

namespace seek {

namespace {
// Records are read this much at a time.
constexpr size_t kReadChunk = 64 * 1024;
}  // namespace

std::string SeekPointText(const SeekRecord& r) {
  char line[64];
  std::snprintf(line, sizeof line, "%10d%15d%15d", static_cast<int32_t>(r.compressedPos),
                static_cast<int32_t>(r.uncompressedPos), static_cast<int32_t>(r.seekInfoSize));
  return line;
}

int OpenSeekPoints(Scanner& s, SeekPointReader& reader) {
  reader = SeekPointReader{};
  if (!s.scanFile.IsOpen()) return EBADF;
  // The name goes now, so nothing is left behind whatever happens next.
  if (platform::StillNamed(s.scanFile, s.scanFile.name)) platform::TryDelete(s.scanFile.name);
  reader.file = &s.scanFile;
  reader.end = platform::Size(s.scanFile);
  return 0;
}

bool NextSeekPoint(SeekPointReader& reader, SeekPointItem& item) {
  if (reader.pos >= reader.end) return false;
  const platform::File& f = *reader.file;
  const uint64_t inBuffer = reader.bufferStart + reader.buffer.size();
  if (reader.pos < reader.bufferStart || reader.pos + scan_record::kSize > inBuffer) {
    reader.buffer.resize(static_cast<size_t>(std::min<uint64_t>(kReadChunk, reader.end - reader.pos)));
    reader.bufferStart = reader.pos;
    if (reader.buffer.size() < scan_record::kSize)
      platform::RunTimeError(platform::kReadError, f.name, "scan file cut short");
    platform::ReadExactAt(f, reader.pos, reader.buffer.data(), reader.buffer.size());
  }
  item = SeekPointItem{};
  item.record = scan_record::Decode(reader.buffer.data() + (reader.pos - reader.bufferStart));
  item.infoOffset = reader.pos + scan_record::kSize;
  const uint32_t size = item.record.seekInfoSize;
  if (size > kWholeWindowInfoSize) platform::RunTimeError(platform::kReadError, f.name, "damaged scan file");
  reader.pos = item.infoOffset + size;
  if (reader.pos > reader.end) platform::RunTimeError(platform::kReadError, f.name, "scan file cut short");
  return true;
}

int LoadSeekPoints(Scanner& s, std::vector<SeekPointItem>& items) {
  items.clear();
  SeekPointReader reader;
  if (int err = OpenSeekPoints(s, reader)) return err;
  SeekPointItem item;
  while (NextSeekPoint(reader, item)) items.push_back(item);
  return 0;
}

std::vector<uint8_t> SeekInfoOf(const platform::File& scanFile, const SeekPointItem& item) {
  std::vector<uint8_t> info(item.record.seekInfoSize);
  if (!info.empty()) platform::ReadExactAt(scanFile, item.infoOffset, info.data(), info.size());
  return info;
}

}  // namespace seek
