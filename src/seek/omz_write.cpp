#include <cerrno>
#include <cstdint>

#include "seek/omz.h"

namespace seek {

std::vector<uint8_t> BuildOmzSection(const std::string& memberName, const std::vector<SeekPointItem>& items) {
  std::vector<uint8_t> out(memberName.begin(), memberName.end());
  out.push_back(0x00);
  for (const SeekPointItem& item : items) {
    if (!item.marked) continue;
    const std::vector<uint8_t> info = SeekInfoOf(item);
    SeekRecord r = item.record;
    r.seekInfoSize = static_cast<uint32_t>(info.size());
    const size_t at = out.size();
    out.resize(at + omz_record::kSize);
    omz_record::Encode(r, out.data() + at);
    out.insert(out.end(), info.begin(), info.end());
  }
  out.push_back(kOmzSectionEnd);
  return out;
}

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
  return platform::TrySize(f, oldSize);
}

int WriteOmzSection(const std::string& omzName, const std::string& memberName, std::vector<SeekPointItem>& items) {
  std::vector<uint8_t> section = BuildOmzSection(memberName, items);
  items.clear();

  platform::File f;
  bool created = false;
  uint64_t oldSize = 0;
  if (int err = OpenOmzFile(f, omzName, created, oldSize)) return err;
  if (created) section.insert(section.begin(), kOmzMagic, kOmzMagic + kOmzMagicSize);

  platform::Seek(f, oldSize);
  int err = platform::TryWrite(f, section.data(), section.size());
  if (!err) err = platform::TryClose(f);
  if (err) {
    // Nothing half-written stays behind.
    if (f.IsOpen()) {
      platform::TryTruncate(f, oldSize);
      platform::TryClose(f);
    }
    if (created)
      platform::TryDelete(omzName);
    else if (platform::TryOpen(f, omzName, platform::Access::ReadWrite) == 0) {
      platform::TryTruncate(f, oldSize);
      platform::TryClose(f);
    }
  }
  return err;
}

}  // namespace seek
