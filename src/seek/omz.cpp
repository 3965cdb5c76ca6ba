/*
 * Loads the seek points a scan recorded, writes the marked ones as a classic OMZ section appended
 * to an OMZ file, and parses a classic OMZ file back into sections. LoadSeekPoints hands the scan
 * file over to the items it makes. BuildOmzSection reads their seek infos back through SeekInfoOf,
 * and WriteOmzSection appends the built section, cutting the file back when the write or close
 * fails. ParseOmz walks the bytes as positions at a section start or among records, since a record
 * may begin with the 0xFF that also ends a section.
 */
#include "seek/omz.h"

#include "platform/process.h"
#include "seek/little_endian.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace seek {

// Columns 10, 15 and 15 characters wide, so that lines for successive points line up; each value
// is printed as a signed 32-bit number.
std::string SeekPointText(uint32_t compressedPos, uint32_t uncompressedPos, uint32_t seekInfoSize) {
  char line[64];
  std::snprintf(line, sizeof line, "%10d%15d%15d", static_cast<int32_t>(compressedPos),
                static_cast<int32_t>(uncompressedPos), static_cast<int32_t>(seekInfoSize));
  return line;
}

// Returns EBADF without an open scan file. Otherwise it takes the file from the scanner, which is
// left with a default File, so only the items hold it from then on.
int LoadSeekPoints(Scanner& s, std::vector<SeekPointItem>& items) {
  items.clear();
  if (!s.scanFile.IsOpen()) return EBADF;
  // The items share the file; it closes with the last of them. Its name goes
  // now, so nothing is left behind whatever happens next.
  auto file = std::shared_ptr<platform::File>(new platform::File(s.scanFile), [](platform::File* f) {
    platform::TryClose(*f);
    delete f;
  });
  s.scanFile = platform::File{};
  platform::File& f = *file;
  platform::TryDelete(f.name);
  const uint64_t end = platform::Size(f);
  platform::Seek(f, 0);
  uint8_t header[kScanRecordHeaderSize];
  // Only each record's fixed header is read; its seek info stays in the file and is found by
  // offset. With header size H, a record at 0 whose size field is 100 gives seekInfoOffset H and
  // the next record at H + 100.
  for (uint64_t pos = 0; pos < end;) {
    platform::Seek(f, pos);
    platform::ReadExact(f, header, sizeof header);
    SeekPointItem item;
    item.compressedPos = GetU32(header);
    item.uncompressedPos = GetU32(header + 4);
    item.windowPos = static_cast<uint16_t>(GetU32(header + 8));
    item.bitBuffer = GetU32(header + 12);
    item.bitCount = static_cast<uint8_t>(GetU32(header + 16));
    const uint32_t size = GetU32(header + 20);
    item.seekInfoSize = static_cast<uint16_t>(size);
    item.text = SeekPointText(item.compressedPos, item.uncompressedPos, size);
    item.seekInfoFile = file;
    item.seekInfoOffset = pos + kScanRecordHeaderSize;
    pos = item.seekInfoOffset + size;
    // A size field reaching past the file's end means the last record was cut off; this is
    // reported as a read error on the scan file.
    if (pos > end) platform::RunTimeError(platform::kReadError, f.name, "scan file cut short");
    items.push_back(std::move(item));
  }
  return 0;
}

std::vector<uint8_t> SeekInfoOf(const SeekPointItem& item) {
  if (!item.seekInfoFile || item.seekInfoSize == 0) return item.seekInfo;
  std::vector<uint8_t> info(item.seekInfoSize);
  platform::Seek(*item.seekInfoFile, item.seekInfoOffset);
  platform::ReadExact(*item.seekInfoFile, info.data(), info.size());
  return info;
}

std::vector<uint8_t> BuildOmzSection(const std::string& memberName, const std::vector<SeekPointItem>& items) {
  std::vector<uint8_t> out(memberName.begin(), memberName.end());
  out.push_back(0x00);
  // Each marked item becomes a 16-byte header followed by its seek info. The bit count sits from
  // bit 16 up, over the low 16 bits of the bit buffer: count 3 with buffer 0x5 gives 0x00030005,
  // the layout Parser::RecordAt accepts.
  for (const SeekPointItem& item : items) {
    if (!item.marked) continue;
    PutU32(out, item.compressedPos);
    PutU32(out, item.uncompressedPos);
    PutU32(out, (uint32_t{item.bitCount} << 16) + (item.bitBuffer & 0xFFFF));
    PutU16(out, item.windowPos);
    PutU16(out, item.seekInfoSize);
    const std::vector<uint8_t> info = SeekInfoOf(item);
    out.insert(out.end(), info.begin(), info.begin() + item.seekInfoSize);
  }
  out.push_back(kOmzSectionEnd);
  return out;
}

// created is set, with oldSize 0, only when no file of that name existed; otherwise oldSize is the
// existing file's length. Other open errors are returned as they are.
int OpenOmzFile(platform::File& f, const std::string& name, bool& created, uint64_t& oldSize) {
  created = false;
  oldSize = 0;
  int err = platform::TryOpen(f, name, platform::Access::ReadWrite);
  if (err == ENOENT) {
    err = platform::TryCreateNew(f, name);
    if (err) return err;
    created = true;
    return 0;
  }
  if (err) return err;
  oldSize = platform::Size(f);
  return 0;
}

int WriteOmzSection(const std::string& omzName, const std::string& memberName, std::vector<SeekPointItem>& items) {
  std::vector<uint8_t> section = BuildOmzSection(memberName, items);
  // The section already holds every seek info, so the items, and with them their shares of the
  // scan file, can go before the OMZ file is opened.
  items.clear();

  platform::File f;
  bool created = false;
  uint64_t oldSize = 0;
  if (int err = OpenOmzFile(f, omzName, created, oldSize)) return err;
  // Only a file this call created gets the magic, so the magic never lands in the middle of an
  // existing file.
  if (created) section.insert(section.begin(), kOmzMagic, kOmzMagic + 3);

  platform::Seek(f, oldSize);
  int err = platform::TryWrite(f, section.data(), section.size());
  if (!err) err = platform::TryClose(f);
  if (err) {
    // Nothing half-written stays behind.
    if (f.IsOpen()) {
      platform::TryTruncate(f, oldSize);
      platform::TryClose(f);
    }
    // A file this call created is removed. An existing one whose close failed is reopened and cut
    // back to the length it had.
    if (created) platform::TryDelete(omzName);
    else if (platform::TryOpen(f, omzName, platform::Access::ReadWrite) == 0) {
      platform::TryTruncate(f, oldSize);
      platform::TryClose(f);
    }
  }
  return err;
}

namespace {

// A parse position: at the start of a section, or among a section's records.
enum Where : uint8_t { kSectionStart = 0, kInRecords = 1 };

struct Parser {
  const std::vector<uint8_t>& b;
  size_t n;

  // Length of a valid record at i, or 0.
  size_t RecordAt(size_t i) const {
    if (n - i < kOmzRecordHeaderSize) return 0;
    const uint8_t* p = &b[i];
    const uint32_t uncompressedPos = GetU32(p + 4);
    const uint32_t bitState = GetU32(p + 8);
    const uint32_t bitCount = (bitState >> 16) & 0xFF;
    const uint32_t bitBuffer = bitState & 0xFFFF;
    const uint32_t windowPos = GetU16(p + 12);
    const uint32_t size = GetU16(p + 14);
    // The top byte must be zero, the count at most 15 and the buffer no wider than the count:
    // count 3 with buffer 0x9 fails, since 0x9 >> 3 is 1.
    if ((bitState >> 24) != 0 || bitCount > 15 || (bitBuffer >> bitCount) != 0) return 0;
    // Records fall only at decoded positions that are multiples of the window size, with the
    // window position inside the window.
    if (windowPos >= inflater::kWindowSize || uncompressedPos % inflater::kWindowSize != 0) return 0;
    if (n - i - kOmzRecordHeaderSize < size) return 0;
    const uint8_t* info = p + kOmzRecordHeaderSize;
    if (!ValidSeekInfo(info, size)) return 0;
    // Every seek info holds the window below its position.
    if (windowPos > 0 && (size < 4 || GetU16(info) != 0 || GetU16(info + 2) < windowPos)) return 0;
    return kOmzRecordHeaderSize + size;
  }

  // Offset of the 0x00 that ends the name starting at i, or kNone.
  static constexpr size_t kNone = SIZE_MAX;
  size_t NameEnd(size_t i) const {
    // Names are 0 to 255 bytes long, so the 0x00 must lie within 256 bytes of i.
    for (size_t j = i; j < n && j - i <= 255; j++)
      if (b[j] == 0) return j;
    return kNone;
  }
};

}  // namespace

std::string ParseOmz(const std::vector<uint8_t>& bytes, std::vector<OmzSection>& sections) {
  sections.clear();
  if (bytes.size() < 3 || std::memcmp(bytes.data(), kOmzMagic, 3) != 0) return "not an OMZ file (no \"OMZ\" magic)";
  Parser p{bytes, bytes.size()};
  const size_t n = bytes.size();

  // Which positions are reachable at all, then which of them lead to a
  // clean end of file; the file is read along the first such path, records
  // before section ends.
  std::vector<uint8_t> seen(2 * (n + 1), 0);
  std::vector<size_t> order;
  std::vector<std::pair<Where, size_t>> work{{kSectionStart, 3}};
  seen[3 * 2 + kSectionStart] = 1;
  auto visit = [&](Where w, size_t i) {
    if (i <= n && !seen[i * 2 + w]) {
      seen[i * 2 + w] = 1;
      work.push_back({w, i});
    }
  };
  // A depth-first walk. A name leads to the records that follow it; among records, a valid record
  // and a 0xFF byte are both followed when the same byte allows both.
  while (!work.empty()) {
    auto [w, i] = work.back();
    work.pop_back();
    if (i == n) continue;
    if (w == kSectionStart) {
      if (size_t end = p.NameEnd(i); end != Parser::kNone) visit(kInRecords, end + 1);
    } else {
      if (size_t len = p.RecordAt(i)) visit(kInRecords, i + len);
      if (bytes[i] == kOmzSectionEnd) visit(kSectionStart, i + 1);
    }
  }

  std::vector<uint8_t> ok(2 * (n + 1), 0);
  // Only reaching n at a section start counts as a clean end, so a file stopping among a section's
  // records fails.
  ok[n * 2 + kSectionStart] = 1;
  // Every step moves forward, so going downwards settles each successor before any position that
  // leads to it. With only the magic, n is 3, the loop never runs, and the file gives no sections.
  for (size_t i = n; i-- > 3;) {
    for (Where w : {kSectionStart, kInRecords}) {
      if (!seen[i * 2 + w]) continue;
      bool good = false;
      if (w == kSectionStart) {
        const size_t end = p.NameEnd(i);
        good = end != Parser::kNone && ok[(end + 1) * 2 + kInRecords];
      } else {
        size_t len = p.RecordAt(i);
        good = (len && ok[(i + len) * 2 + kInRecords]) ||
               (bytes[i] == kOmzSectionEnd && ok[(i + 1) * 2 + kSectionStart]);
      }
      ok[i * 2 + w] = good;
    }
  }
  if (!ok[3 * 2 + kSectionStart]) return "damaged OMZ file: it does not read as a sequence of sections";

  // Follows ok states, taking a record whenever it leads on to a clean end and the 0xFF otherwise.
  // Because the start is ok, each name found here has its 0x00.
  size_t i = 3;
  while (i < n) {
    OmzSection section;
    section.offset = i;
    const size_t end = p.NameEnd(i);
    section.memberName.assign(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(end));
    i = end + 1;
    for (;;) {
      const size_t len = p.RecordAt(i);
      if (len && ok[(i + len) * 2 + kInRecords]) {
        const uint8_t* q = &bytes[i];
        OmzRecord r;
        r.compressedPos = GetU32(q);
        r.uncompressedPos = GetU32(q + 4);
        r.bitBuffer = GetU32(q + 8) & 0xFFFF;
        r.bitCount = static_cast<uint8_t>(GetU32(q + 8) >> 16);
        r.windowPos = static_cast<uint16_t>(GetU16(q + 12));
        r.seekInfo.assign(q + kOmzRecordHeaderSize, q + len);
        section.records.push_back(std::move(r));
        i += len;
      } else {
        i++;  // the section's end byte
        break;
      }
    }
    sections.push_back(std::move(section));
  }
  return "";
}

std::string ReadOmzFile(const std::string& path, std::vector<OmzSection>& sections) {
  platform::File f;
  if (int err = platform::TryOpen(f, path, platform::Access::ReadOnly)) return path + ": " + platform::ErrorText(err);
  std::vector<uint8_t> bytes(platform::Size(f));
  if (!bytes.empty()) platform::ReadExact(f, bytes.data(), bytes.size());
  platform::TryClose(f);
  std::string err = ParseOmz(bytes, sections);
  return err.empty() ? err : path + ": " + err;
}

}  // namespace seek
