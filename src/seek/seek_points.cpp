/*
 * Reads back the records of the last scan file, one header at a time, without loading any seek
 * info. OpenSeekPoints resets the reader, drops the file's name and takes the file size as the
 * walk's end. NextSeekPoint refills a buffer of up to kReadChunk bytes whenever the next header is
 * not wholly inside it, decodes that header and steps over its seek info. LoadSeekPoints runs that
 * walk into a list. On damage or a failed read, pos is set to end, so every later call returns
 * false and the cause waits in reader.error.
 */
#include "seek/seek_points.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/process.h"
#include "seek/seek_info.h"

namespace seek {

namespace {
// Records are read this much at a time.
constexpr size_t kReadChunk = 64 * 1024;

// Setting pos to end is what stops the walk: the next NextSeekPoint call returns false at once.
bool Damaged(SeekPointReader& reader, const char* why) {
  reader.error = {platform::Status::ScanFile, reader.file->name + ": " + why};
  reader.pos = reader.end;
  return false;
}
}  // namespace

// The widest u64 has 20 digits, so even three overflowing columns fit the 80-byte line.
std::string SeekPointText(const SeekPoint& p) {
  char line[80];
  std::snprintf(line, sizeof line, "%10llu%15llu%15u", static_cast<unsigned long long>(p.compressedPos),
                static_cast<unsigned long long>(p.uncompressedPos), p.seekInfoSize);
  return line;
}

platform::Error OpenSeekPoints(Recorder& r, SeekPointReader& reader) {
  reader = SeekPointReader{};
  if (!r.scanFile.IsOpen()) return {platform::Status::ScanFile, "no scan file", EBADF};
  // The name goes now, so nothing is left behind whatever happens next.
  if (platform::StillNamed(r.scanFile, r.scanFile.name)) platform::TryDelete(r.scanFile.name);
  reader.file = &r.scanFile;
  // TrySize stores the file's size in reader.end, which bounds every later read.
  if (int err = platform::TrySize(r.scanFile, reader.end))
    return platform::SystemError(platform::Status::ScanFile, r.scanFile.name, err);
  return {};
}

bool NextSeekPoint(SeekPointReader& reader, SeekPointItem& item) {
  if (reader.pos >= reader.end) return false;
  const platform::File& f = *reader.file;
  const uint64_t inBuffer = reader.bufferStart + reader.buffer.size();
  // A refill starts the buffer at pos, so a header that would straddle the buffer's end is read
  // whole from the file.
  if (reader.pos < reader.bufferStart || reader.pos + scan_record::kSize > inBuffer) {
    // Near the file's end the buffer shrinks to the bytes left.
    reader.buffer.resize(static_cast<size_t>(std::min<uint64_t>(kReadChunk, reader.end - reader.pos)));
    reader.bufferStart = reader.pos;
    if (reader.buffer.size() < scan_record::kSize) return Damaged(reader, "scan file cut short");
    const long got = platform::TryReadAt(f, reader.pos, reader.buffer.data(), reader.buffer.size());
    if (got < 0) {
      reader.error = platform::SystemError(platform::Status::ScanFile, f.name, errno);
      reader.pos = reader.end;
      return false;
    }
    if (static_cast<size_t>(got) != reader.buffer.size()) return Damaged(reader, "scan file cut short");
  }
  item = SeekPointItem{};
  item.point = scan_record::Decode(reader.buffer.data() + (reader.pos - reader.bufferStart));
  item.infoOffset = reader.pos + scan_record::kSize;
  const uint32_t size = item.point.seekInfoSize;
  // A size over the whole-window info size cannot have been written, so the record counts as
  // damaged rather than cut short.
  if (size > kWholeWindowInfoSize) return Damaged(reader, "damaged scan file");
  // Written as a subtraction so that a huge size cannot overflow; infoOffset never passes end,
  // since the header lay within it.
  if (reader.end - item.infoOffset < size) return Damaged(reader, "scan file cut short");
  // The seek info is skipped, not read; a later refill happens only when a header falls outside
  // the buffer.
  reader.pos = item.infoOffset + size;
  return true;
}

platform::Error LoadSeekPoints(Recorder& r, std::vector<SeekPointItem>& items) {
  items.clear();
  SeekPointReader reader;
  if (platform::Error e = OpenSeekPoints(r, reader)) return e;
  SeekPointItem item;
  while (NextSeekPoint(reader, item)) items.push_back(item);
  // An empty error means the walk reached the end cleanly.
  return reader.error;
}

}  // namespace seek
