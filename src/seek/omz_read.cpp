// Reading an OMZ file without holding it: the walk reads names and record
// headers through a small cache and steps over the seek infos.
//
// Where a record may stand, the byte 0xFF may also end the section, so a
// position can be read two ways. The walk is a depth-first search over
// (position, what is expected there) that tries a record first and the
// section's end second; a state that cannot reach the end of the file is
// remembered, so no state is tried twice and the walk stays linear in the
// states it meets. A file that cannot be read to its end is read again up to
// the end of the last section that can be reached whole.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "platform/process.h"
#include "seek/access_log.h"
#include "seek/omz.h"

namespace seek {

namespace {

// Bytes of a record that a plausibility check reads: the header and the
// first run header of its seek info.
constexpr uint32_t kRecordPeek = omz_record::kSize + 4;

class ByteCache {
 public:
  ByteCache(const platform::File& f, uint64_t size) : file_(f), size_(size) {}

  // Up to n bytes at pos (fewer at the file's end); null when none.
  const uint8_t* At(uint64_t pos, uint32_t n, uint32_t& got) {
    if (pos >= size_) {
      got = 0;
      return nullptr;
    }
    n = static_cast<uint32_t>(std::min<uint64_t>(n, size_ - pos));
    if (pos < start_ || pos + n > start_ + length_) {
      const long r = platform::TryReadAt(file_, pos, buffer_, sizeof buffer_);
      start_ = pos;
      length_ = r > 0 ? static_cast<uint32_t>(r) : 0;
    }
    got = static_cast<uint32_t>(std::min<uint64_t>(n, start_ + length_ - pos));
    return got ? buffer_ + (pos - start_) : nullptr;
  }

 private:
  const platform::File& file_;
  uint64_t size_;
  uint64_t start_ = 0;
  uint32_t length_ = 0;
  uint8_t buffer_[8192];
};

enum class Expect : uint8_t { SectionStart, Record };

struct State {
  uint64_t pos;
  Expect expect;
  uint8_t tried = 0;  // alternatives tried so far
};

struct Walker {
  ByteCache& bytes;
  uint64_t size;

  // Length of a plausible record at pos, or 0.
  uint64_t RecordAt(uint64_t pos) {
    uint32_t got = 0;
    const uint8_t* p = bytes.At(pos, kRecordPeek, got);
    if (got < omz_record::kSize || !omz_record::Plausible(p)) return 0;
    const SeekRecord r = omz_record::Decode(p);
    const uint64_t length = omz_record::kSize + uint64_t{r.seekInfoSize};
    if (size - pos < length) return 0;
    if (r.seekInfoSize > 0 && r.seekInfoSize < 4) return 0;
    if (r.seekInfoSize >= 4) {
      if (got < kRecordPeek) return 0;
      const uint32_t offset = GetU16(p + omz_record::kSize);
      const uint32_t runLength = GetU16(p + omz_record::kSize + 2);
      if (runLength == 0 || offset + runLength > inflater::kWindowSize || 4 + runLength > r.seekInfoSize) return 0;
      // Every seek info holds the window below its position.
      if (r.windowPos > 0 && (offset != 0 || runLength < r.windowPos)) return 0;
    } else if (r.windowPos > 0) {
      return 0;
    }
    return length;
  }

  // Offset of the 0x00 that ends the name at pos, or UINT64_MAX.
  uint64_t NameEnd(uint64_t pos) {
    uint32_t got = 0;
    const uint8_t* p = bytes.At(pos, kMaxMemberName + 1, got);
    if (!p) return UINT64_MAX;
    const void* zero = std::memchr(p, 0, got);
    return zero ? pos + static_cast<uint64_t>(static_cast<const uint8_t*>(zero) - p) : UINT64_MAX;
  }

  // The next state reached from `s` by its next untried alternative.
  bool Next(State& s, State& child) {
    while (s.tried < 2) {
      const uint8_t which = s.tried++;
      if (s.expect == Expect::SectionStart) {
        if (which > 0) return false;
        const uint64_t end = NameEnd(s.pos);
        if (end == UINT64_MAX) return false;
        child = {end + 1, Expect::Record};
        return true;
      }
      if (which == 0) {
        if (const uint64_t length = RecordAt(s.pos)) {
          child = {s.pos + length, Expect::Record};
          return true;
        }
      } else {
        uint32_t got = 0;
        const uint8_t* p = bytes.At(s.pos, 1, got);
        if (p && *p == kOmzSectionEnd) {
          child = {s.pos + 1, Expect::SectionStart};
          return true;
        }
      }
    }
    return false;
  }

  // Whether the bytes from the section start `pos` to the end of the file
  // are a section whose write never ended: a name, or the start of one,
  // then plausible records, the last perhaps cut short, and no end byte.
  bool CutShort(uint64_t pos) {
    uint32_t got = 0;
    const uint8_t* name = bytes.At(pos, kMaxMemberName + 1, got);
    if (!name) return false;
    const void* zero = std::memchr(name, 0, got);
    if (!zero) return got <= kMaxMemberName && pos + got == size;
    pos += static_cast<uint64_t>(static_cast<const uint8_t*>(zero) - name) + 1;
    while (pos < size) {
      const uint8_t* p = bytes.At(pos, kRecordPeek, got);
      if (got < omz_record::kSize) return true;  // too little of it left to judge
      if (!omz_record::Plausible(p)) return false;
      const uint64_t length = omz_record::kSize + uint64_t{omz_record::Decode(p).seekInfoSize};
      if (size - pos < length) return true;  // its seek info is cut short
      if (!RecordAt(pos)) return false;
      pos += length;
    }
    return true;  // only the end byte is missing
  }

  // Searches a way from the magic to a section start at `target`; the path
  // is left in `path`. `furthest` gets the furthest section start reached.
  bool Search(uint64_t target, std::vector<State>& path, uint64_t& furthest) {
    std::unordered_set<uint64_t> dead;
    auto key = [](const State& s) { return s.pos * 2 + (s.expect == Expect::Record ? 1 : 0); };
    path.assign(1, State{kOmzMagicSize, Expect::SectionStart});
    furthest = kOmzMagicSize;
    while (!path.empty()) {
      State& top = path.back();
      if (top.expect == Expect::SectionStart) {
        furthest = std::max(furthest, top.pos);
        if (top.pos == target) return true;
      }
      State child{};
      bool found = false;
      while (Next(top, child)) {
        if (child.pos <= target && !dead.count(key(child))) {
          found = true;
          break;
        }
      }
      if (found) {
        path.push_back(child);
      } else {
        dead.insert(key(top));
        path.pop_back();
      }
    }
    return false;
  }
};

}  // namespace

std::string ReadOmzIndex(const platform::File& f, OmzIndex& index, const std::string* onlyMember, bool sections) {
  index = OmzIndex{};
  if (int err = platform::TrySize(f, index.fileSize)) return platform::ErrorText(err);
  ByteCache bytes(f, index.fileSize);
  uint32_t got = 0;
  const uint8_t* magic = bytes.At(0, kOmzMagicSize, got);
  if (got < kOmzMagicSize || std::memcmp(magic, kOmzMagic, kOmzMagicSize) != 0) return "not an OMZ file";

  Walker walker{bytes, index.fileSize};
  std::vector<State> path;
  uint64_t furthest = 0;
  index.damageAt = index.fileSize;
  if (!walker.Search(index.fileSize, path, furthest)) {
    index.damageAt = furthest;
    index.cutShort = walker.CutShort(furthest);
    if (sections) walker.Search(furthest, path, furthest);
  }
  if (!sections) return "";

  // path: section starts and record positions; a record position followed
  // by a section start is the section's end byte.
  OmzSection* section = nullptr;
  bool keep = false;
  for (size_t i = 0; i + 1 < path.size(); i++) {
    const State& s = path[i];
    if (s.expect == Expect::SectionStart) {
      const uint64_t end = walker.NameEnd(s.pos);
      const uint8_t* name = bytes.At(s.pos, static_cast<uint32_t>(end - s.pos), got);
      index.sections.push_back(OmzSection{});
      section = &index.sections.back();
      section->offset = s.pos;
      if (name) section->memberName.assign(reinterpret_cast<const char*>(name), got);
      keep = !onlyMember || *onlyMember == section->memberName;
    } else if (path[i + 1].expect == Expect::Record) {
      section->recordCount++;
      if (!keep) continue;
      const uint8_t* p = bytes.At(s.pos, omz_record::kSize, got);
      section->records.push_back({omz_record::Decode(p), s.pos + omz_record::kSize});
    }
  }
  return "";
}

std::string OmzDamageText(const OmzIndex& index) {
  if (index.Whole()) return "";
  const std::string sections = std::to_string(index.sections.size()) + " complete section(s)";
  const std::string where =
      "the section at offset " + std::to_string(index.damageAt) + " of " + std::to_string(index.fileSize);
  if (index.cutShort) return where + " was cut short (a write that did not finish); the " + sections + " before it read";
  return where + " is damaged; the " + sections + " before it read";
}

std::string ReadSeekInfo(const platform::File& f, const OmzEntry& entry, std::vector<uint8_t>& info) {
  info.resize(entry.record.seekInfoSize);
  const long got = info.empty() ? 0 : platform::TryReadAt(f, entry.infoOffset, info.data(), info.size());
  if (got < 0) return platform::ErrorText(errno);
  if (static_cast<size_t>(got) != info.size()) return "the OMZ file ends inside a seek info";
  if (!ValidSeekInfo(info.data(), static_cast<uint32_t>(info.size()))) return "damaged seek info";
  return "";
}

}  // namespace seek
