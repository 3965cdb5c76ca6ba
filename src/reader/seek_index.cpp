// The seek points of members, gathered from the sections of their names in
// OMZ files and checked against what the archive says of each member.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "reader/reader.h"
#include "seek/omz.h"

namespace reader {

seek::SeekRecord SeekPoint::Record() const {
  seek::SeekRecord r;
  r.compressedPos = compressedPos;
  r.uncompressedPos = uncompressedPos;
  r.windowPos = windowPos;
  r.bitBuffer = bitBuffer;
  r.bitCount = bitCount;
  r.seekInfoSize = seekInfoSize;
  return r;
}

namespace {

Error Mismatch(const OmzFile& f, const seek::OmzSection& section, const std::string& why) {
  return {Status::OmzMismatch, f.path + ": the section of " + section.memberName + " at offset " +
                                   std::to_string(section.offset) + " cannot belong to this member: " + why};
}

SeekPoint PointOf(const seek::OmzEntry& e, size_t file) {
  SeekPoint p{};
  p.infoOffset = e.infoOffset;
  p.file = file;
  p.compressedPos = e.record.compressedPos;
  p.uncompressedPos = e.record.uncompressedPos;
  p.windowPos = e.record.windowPos;
  p.seekInfoSize = static_cast<uint16_t>(e.record.seekInfoSize);
  p.bitBuffer = static_cast<uint16_t>(e.record.bitBuffer);
  p.bitCount = e.record.bitCount;
  return p;
}

// A section's points lie inside the member and follow the stream: each
// further on in the compressed data than the one before, and no earlier in
// the output. A point is a block boundary, and a block follows it, so it
// lies before the compressed data's end.
Error CheckSection(const OmzFile& f, const seek::OmzSection& section, const archive::ArchiveEntry& m, size_t file,
                   std::vector<SeekPoint>& points) {
  if (section.records.empty()) return {};
  if (m.method != archive::kMethodDeflate) return Mismatch(f, section, "the member is not deflated");
  const uint64_t compressedBits = uint64_t{m.compressedSize} * 8;
  const size_t first = points.size();
  if (points.empty()) points.reserve(section.records.size());  // later sections grow it as usual
  for (size_t k = 0; k < section.records.size(); k++) {
    const SeekPoint p = PointOf(section.records[k], file);
    const auto which = [k] { return "seek point " + std::to_string(k + 1) + " "; };  // only for an error
    if (p.bitCount > uint64_t{p.compressedPos} * 8 || p.BitOffset() >= compressedBits)
      return Mismatch(f, section, which() + "lies beyond its compressed size (" + std::to_string(m.compressedSize) +
                                      " bytes)");
    if (p.Position() > m.uncompressedSize)
      return Mismatch(f, section, which() + "lies at " + std::to_string(p.Position()) + ", beyond its size (" +
                                      std::to_string(m.uncompressedSize) + " bytes)");
    if (points.size() > first) {
      const SeekPoint& before = points.back();
      if (p.BitOffset() <= before.BitOffset() || p.Position() < before.Position())
        return Mismatch(f, section, which() + "comes before the point ahead of it");
    }
    points.push_back(p);
  }
  return {};
}

// Sections from several files (or one appended twice) merge; they must
// tell the same story: the further on in the compressed data, the further
// on in the output.
Error MergePoints(const std::string& name, std::vector<SeekPoint>& points) {
  const auto before = [](const SeekPoint& a, const SeekPoint& b) { return a.BitOffset() < b.BitOffset(); };
  if (!std::is_sorted(points.begin(), points.end(), before)) std::stable_sort(points.begin(), points.end(), before);
  size_t kept = 0;
  for (size_t k = 0; k < points.size(); k++) {
    if (kept > 0) {
      const SeekPoint& last = points[kept - 1];
      if (points[k].Position() < last.Position() ||
          (points[k].BitOffset() == last.BitOffset() && points[k].Position() != last.Position())) {
        points.clear();
        return {Status::OmzMismatch, "the sections of " + name + " in the OMZ files disagree: they cannot all belong to this member"};
      }
      if (points[k].BitOffset() == last.BitOffset()) continue;  // the same point twice
    }
    points[kept++] = points[k];
  }
  points.resize(kept);
  points.shrink_to_fit();
  return {};
}

// A file cut short or damaged gives the sections before the damage, and a
// note.
Error ReadIndex(const OmzFile& f, seek::OmzIndex& index, const std::string* onlyMember,
                std::vector<std::string>* notes) {
  if (std::string why = seek::ReadOmzIndex(f.file, index, onlyMember); !why.empty())
    return {why == "not an OMZ file" ? Status::NotOmz : Status::OmzUnreadable, f.path + ": " + why};
  if (notes && !index.Whole()) notes->push_back(f.path + ": damaged OMZ file: " + seek::OmzDamageText(index));
  return {};
}

}  // namespace

Error IndexSeekPoints(std::span<const OmzFile> omz, const archive::ArchiveEntry& member,
                      std::vector<SeekPoint>& points, std::vector<std::string>* notes) {
  points.clear();
  if (omz.size() > kMaxOmzFiles) return {Status::Argument, "more than " + std::to_string(kMaxOmzFiles) + " OMZ files"};
  for (size_t i = 0; i < omz.size(); i++) {
    seek::OmzIndex index;
    if (Error e = ReadIndex(omz[i], index, &member.name, notes)) return e;
    for (const seek::OmzSection& section : index.sections) {
      if (section.memberName != member.name) continue;
      if (Error e = CheckSection(omz[i], section, member, i, points)) return e;
    }
  }
  return MergePoints(member.name, points);
}

Error IndexArchive(std::span<const OmzFile> omz, const Archive& a, std::vector<std::vector<SeekPoint>>& points,
                   std::vector<std::string>& notes) {
  const std::vector<archive::ArchiveEntry>& members = a.zip.members;
  points.assign(members.size(), {});
  notes.clear();
  if (omz.size() > kMaxOmzFiles) return {Status::Argument, "more than " + std::to_string(kMaxOmzFiles) + " OMZ files"};
  std::unordered_map<std::string_view, size_t> first;
  for (size_t m = members.size(); m-- > 0;) first[members[m].name] = m;
  std::vector<bool> failed(members.size());
  for (size_t i = 0; i < omz.size(); i++) {
    seek::OmzIndex index;
    if (Error e = ReadIndex(omz[i], index, nullptr, &notes)) return e;
    for (const seek::OmzSection& section : index.sections) {
      const auto at = first.find(section.memberName);
      if (at == first.end() || failed[at->second]) continue;
      if (Error e = CheckSection(omz[i], section, members[at->second], i, points[at->second])) {
        failed[at->second] = true;
        points[at->second].clear();
        notes.push_back(e.message + "; the member is read without seek points");
      }
    }
  }
  for (size_t m = 0; m < members.size(); m++) {
    if (points[m].empty()) continue;
    if (Error e = MergePoints(members[m].name, points[m]))
      notes.push_back(e.message + "; the member is read without seek points");
  }
  return {};
}

}  // namespace reader
