// Reading a classic OMZ file without holding it: the walk reads names and
// record headers through a small cache and steps over the seek infos.
//
// Where a record may stand, the byte 0xFF may also end the section, so a
// position can be read two ways. The walk is a depth-first search over
// (position, what is expected there) that tries a record first and the
// section's end second. Only the positions where both ways were open are
// kept (as choice points, with how far the index had come there), so the
// walk's memory follows the ambiguities, not the file's size. A way that
// cannot reach the end of the file is walked once more to remember each of
// its states as dead, so no state is tried twice and the walk stays linear
// in the states it meets. A file that cannot be read to its end is read
// again up to the end of the last section that can be reached whole.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <queue>
#include <unordered_set>

#include "platform/process.h"
#include "seek/omz_file.h"
#include "seek/seek_info.h"

namespace seek {

namespace {

// Bytes of a record that a plausibility check reads: the header and the
// first run header of its seek info.
constexpr uint32_t kRecordPeek = omz_record::kSize + 4;
// Section starts tried, from the last, for where a section cut short
// begins: each 0xFF record of the cut section adds one.
constexpr size_t kMaxCutShortTries = 256;

// Reads small pieces: most records lie a seek info (kilobytes) apart, so a
// big read would copy bytes the walk steps over. What costs is the number
// of reads, about one per record.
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
      // A jump over a seek info reads little more than what is asked for;
      // where the walk goes on close by, a whole piece.
      const bool near = pos >= start_ && pos < start_ + length_ + sizeof buffer_;
      const uint32_t want = near ? sizeof buffer_ : std::max<uint32_t>(n, kJumpRead);
      const long r = platform::TryReadAt(file_, pos, buffer_, want);
      start_ = pos;
      length_ = r > 0 ? static_cast<uint32_t>(r) : 0;
    }
    got = static_cast<uint32_t>(std::min<uint64_t>(n, start_ + length_ - pos));
    return got ? buffer_ + (pos - start_) : nullptr;
  }

 private:
  static constexpr uint32_t kJumpRead = 64;  // a record header and its first run header
  const platform::File& file_;
  uint64_t size_;
  uint64_t start_ = 0;
  uint32_t length_ = 0;
  uint8_t buffer_[1024];  // more than a name and its end byte
};

enum class Expect : uint8_t { SectionStart, Record };

struct State {
  uint64_t pos;
  Expect expect;
  bool operator==(const State& o) const { return pos == o.pos && expect == o.expect; }
};

struct Walker {
  ByteCache& bytes;
  uint64_t size;

  // Length of a plausible record at pos, or 0.
  uint64_t RecordAt(uint64_t pos) {
    uint32_t got = 0;
    const uint8_t* p = bytes.At(pos, kRecordPeek, got);
    if (got < omz_record::kSize || !omz_record::Plausible(p)) return 0;
    const SeekPoint r = omz_record::Decode(p);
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

  // The states reachable from `s` in one step, the record first; returns
  // how many (0 to 2).
  int Steps(const State& s, State next[2]) {
    if (s.expect == Expect::SectionStart) {
      const uint64_t end = NameEnd(s.pos);
      if (end == UINT64_MAX) return 0;
      next[0] = {end + 1, Expect::Record};
      return 1;
    }
    int n = 0;
    if (const uint64_t length = RecordAt(s.pos)) next[n++] = {s.pos + length, Expect::Record};
    uint32_t got = 0;
    const uint8_t* p = bytes.At(s.pos, 1, got);
    if (p && *p == kOmzSectionEnd) next[n++] = {s.pos + 1, Expect::SectionStart};
    return n;
  }
};

// The index as far as the walk has come; choice points remember its size
// and put it back when the walk returns to them.
struct Builder {
  Walker& walker;
  OmzIndex& index;
  const std::string* onlyMember;
  OmzKeep what;
  OmzPointSink* sink;  // takes the points instead of the sections, when set
  bool keep = false;  // the current section is in index.sections

  struct Mark {
    uint64_t sectionCount;
    size_t sections;
    size_t points;
    uint64_t recordCount;
    bool keep;
  };

  Mark Save() const {
    const OmzSection* last = index.sections.empty() ? nullptr : &index.sections.back();
    const size_t points = sink ? static_cast<size_t>(sink->Count()) : last ? last->points.size() : 0;
    return {index.sectionCount, index.sections.size(), points, last ? last->recordCount : 0, keep};
  }

  void Restore(const Mark& m) {
    index.sectionCount = m.sectionCount;
    index.sections.resize(m.sections);
    if (sink) sink->Truncate(m.points);
    if (!index.sections.empty()) {
      if (!sink) index.sections.back().points.resize(m.points);
      index.sections.back().recordCount = m.recordCount;
    }
    keep = m.keep;
  }

  // The walk moves from `from` to `to`.
  void Step(const State& from, const State& to) {
    if (from.expect == Expect::SectionStart) {
      std::string name;
      uint32_t got = 0;
      if (const uint8_t* p = walker.bytes.At(from.pos, static_cast<uint32_t>(to.pos - 1 - from.pos), got))
        name.assign(reinterpret_cast<const char*>(p), got);
      keep = what != OmzKeep::Nothing && (!onlyMember || *onlyMember == name);
      if (keep) {
        OmzSection section;
        section.memberName = std::move(name);
        section.offset = from.pos;
        index.sections.push_back(std::move(section));
      }
    } else if (to.expect == Expect::SectionStart) {
      index.sectionCount++;
    } else if (to.expect == Expect::Record && keep) {
      OmzSection& section = index.sections.back();
      section.recordCount++;
      if (what != OmzKeep::Points) return;
      uint32_t got = 0;
      const uint8_t* p = walker.bytes.At(from.pos, omz_record::kSize, got);
      SeekPointItem item;
      item.point = omz_record::Decode(p);
      item.infoOffset = from.pos + omz_record::kSize;
      if (sink)
        sink->Add(item);
      else
        section.points.push_back(item);
    }
  }
};

struct Search {
  Walker& walker;
  Builder& builder;
  uint64_t target;
  uint64_t furthest = kOmzMagicSize;  // the furthest section start reached
  // When set, keeps the last kMaxCutShortTries section starts reached.
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>>* starts = nullptr;

  struct Choice {
    State state;
    State taken;   // where the walk went from it
    State other;   // the way not taken yet
    bool otherTried;
    Builder::Mark mark;
  };
  std::vector<Choice> choices = {};
  struct Hash {
    size_t operator()(const State& s) const { return std::hash<uint64_t>()(s.pos * 2 + (s.expect == Expect::Record)); }
  };
  std::unordered_set<State, Hash> dead = {};

  static constexpr State kStart{kOmzMagicSize, Expect::SectionStart};

  // The ways on from `s` that may still reach the target.
  int Open(const State& s, State next[2]) {
    State all[2];
    const int n = walker.Steps(s, all);
    int k = 0;
    for (int i = 0; i < n; i++)
      if (all[i].pos <= target && !dead.count(all[i])) next[k++] = all[i];
    return k;
  }

  // Remembers as dead every state from `from` along its only way to `to`.
  void Bury(State from, const State& to) {
    for (;;) {
      dead.insert(from);
      if (from == to) return;
      State next[2];
      if (Open(from, next) != 1) return;  // cannot happen: the way had one step only
      from = next[0];
    }
  }

  // Finds a way from the magic to a section start at `target`; the index
  // holds the sections and records along it.
  bool Run() {
    State s = kStart;
    for (;;) {
      if (s.expect == Expect::SectionStart) {
        furthest = std::max(furthest, s.pos);
        if (starts && (starts->size() < kMaxCutShortTries || s.pos > starts->top())) {
          starts->push(s.pos);
          if (starts->size() > kMaxCutShortTries) starts->pop();
        }
        if (s.pos == target) return true;
      }
      State next[2];
      const int n = Open(s, next);
      if (n > 0) {
        if (n == 2) choices.push_back({s, next[0], next[1], false, builder.Save()});
        builder.Step(s, next[0]);
        s = next[0];
        continue;
      }
      // A dead end: back to the last choice with a way left.
      State end = s;
      for (;;) {
        Bury(choices.empty() ? kStart : choices.back().taken, end);
        if (choices.empty()) return false;
        Choice& c = choices.back();
        builder.Restore(c.mark);
        if (!c.otherTried && !dead.count(c.other)) {
          c.otherTried = true;
          c.taken = c.other;
          builder.Step(c.state, c.other);
          s = c.other;
          break;
        }
        end = c.state;
        choices.pop_back();
      }
    }
  }
};

}  // namespace

platform::Error WalkOmzFile(const platform::File& f, OmzIndex& index, const std::string* onlyMember, OmzKeep keep,
                            OmzPointSink* sink) {
  index = OmzIndex{};
  if (int err = platform::TrySize(f, index.fileSize))
    return platform::SystemError(platform::Status::OmzUnreadable, f.name, err);
  ByteCache bytes(f, index.fileSize);
  uint32_t got = 0;
  const uint8_t* magic = bytes.At(0, kOmzMagicSize, got);
  if (got < kOmzMagicSize || std::memcmp(magic, kOmzMagic, kOmzMagicSize) != 0)
    return {platform::Status::NotOmz, f.name + ": not an OMZ file"};

  Walker walker{bytes, index.fileSize};
  Builder builder{walker, index, onlyMember, keep, sink};
  index.damageAt = index.fileSize;
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> last;
  Search whole{walker, builder, index.fileSize, kOmzMagicSize, &last};
  if (!whole.Run()) {
    // A write that never ended leaves the start of a section. A record of it
    // that begins with 0xFF also reads as an end byte, so the furthest
    // section start reached may lie inside it: the last start from which
    // the rest of the file reads as a section cut short is where it begins.
    uint64_t furthest = whole.furthest;
    std::vector<uint64_t> starts;
    for (; !last.empty(); last.pop()) starts.push_back(last.top());
    std::reverse(starts.begin(), starts.end());
    for (uint64_t start : starts) {
      if (walker.CutShort(start)) {
        furthest = start;
        index.cutShort = true;
        break;
      }
    }
    index.damageAt = furthest;
    index.sections.clear();
    index.sectionCount = 0;
    if (sink) sink->Truncate(0);
    builder.keep = false;
    if (keep != OmzKeep::Nothing) {
      Search part{walker, builder, furthest};
      part.Run();
    }
  }
  return {};
}

}  // namespace seek
