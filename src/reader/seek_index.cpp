// The seek points of members, gathered from the sections of their names in
// OMZ files and checked against what the archive says of each member.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "reader/reader.h"

namespace reader {

namespace {

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

Error Mismatch(const OmzFile& f, const seek::OmzSection& section, const std::string& why) {
  return {Status::OmzMismatch, f.path + ": the section of " + section.memberName + " at offset " +
                                   std::to_string(section.offset) + " cannot belong to this member: " + why};
}

// A section's points lie inside the member and follow the stream: each
// further on in the compressed data than the one before, and no earlier in
// the output. A point is a block boundary, and a block follows it, so it
// lies before the compressed data's end.
Error CheckSection(const OmzFile& f, const seek::OmzSection& section, const archive::ArchiveEntry& m, size_t file,
                   std::vector<SeekPointItem>& points) {
  // An OMZ 2 section names the member it was made for.
  if (section.hasFingerprint && section.fingerprint != seek::FingerprintOf(m))
    return {Status::OmzMismatch, f.path + ": the section at offset " + std::to_string(section.offset) +
                                     " was made for another version of " + m.name + " (" +
                                     std::to_string(section.fingerprint.decodedSize) + " bytes, CRC-32 " +
                                     Hex(section.fingerprint.crc) + "; the archive's: " +
                                     std::to_string(m.uncompressedSize) + " bytes, CRC-32 " + Hex(m.crc) + ")"};
  if (section.points.empty()) return {};
  if (m.method != archive::kMethodDeflate) return Mismatch(f, section, "the member is not deflated");
  const uint64_t compressedBits = uint64_t{m.compressedSize} * 8;
  const size_t first = points.size();
  if (points.empty()) points.reserve(section.points.size());  // later sections grow it as usual
  for (size_t k = 0; k < section.points.size(); k++) {
    SeekPointItem item = section.points[k];
    item.file = file;
    const seek::SeekPoint& p = item.point;
    const auto which = [k] { return "seek point " + std::to_string(k + 1) + " "; };  // only for an error
    if (p.bitCount > uint64_t{p.compressedPos} * 8 || p.BitOffset() >= compressedBits)
      return Mismatch(f, section, which() + "lies beyond its compressed size (" + std::to_string(m.compressedSize) +
                                      " bytes)");
    if (p.Position() > m.uncompressedSize)
      return Mismatch(f, section, which() + "lies at " + std::to_string(p.Position()) + ", beyond its size (" +
                                      std::to_string(m.uncompressedSize) + " bytes)");
    if (points.size() > first) {
      const seek::SeekPoint& before = points.back().point;
      if (p.BitOffset() <= before.BitOffset() || p.Position() < before.Position())
        return Mismatch(f, section, which() + "comes before the point ahead of it");
    }
    points.push_back(item);
  }
  return {};
}

// Sections from several files (or one appended twice) merge; they must
// tell the same story: the further on in the compressed data, the further
// on in the output.
Error MergePoints(const std::string& name, std::vector<SeekPointItem>& points) {
  const auto before = [](const SeekPointItem& a, const SeekPointItem& b) {
    return a.point.BitOffset() < b.point.BitOffset();
  };
  if (!std::is_sorted(points.begin(), points.end(), before)) std::stable_sort(points.begin(), points.end(), before);
  size_t kept = 0;
  for (size_t k = 0; k < points.size(); k++) {
    if (kept > 0) {
      const seek::SeekPoint& last = points[kept - 1].point;
      const seek::SeekPoint& p = points[k].point;
      if (p.Position() < last.Position() || (p.BitOffset() == last.BitOffset() && p.Position() != last.Position())) {
        points.clear();
        return {Status::OmzMismatch, "the sections of " + name + " in the OMZ files disagree: they cannot all belong to this member"};
      }
      if (p.BitOffset() == last.BitOffset()) continue;  // the same point twice
    }
    points[kept++] = points[k];
  }
  points.resize(kept);
  points.shrink_to_fit();
  return {};
}

// A file cut short or damaged gives the sections before the damage, and a
// note.
Error ReadIndex(OmzFile& f, seek::OmzIndex& index, const std::string* onlyMember, std::vector<std::string>* notes) {
  if (Error e = seek::ReadOmzIndex(f, index, onlyMember)) return e;
  if (notes && !index.Whole()) notes->push_back(f.path + ": damaged OMZ file: " + seek::OmzDamageText(index));
  return {};
}

}  // namespace

Error IndexSeekPoints(std::span<OmzFile> omz, const archive::ArchiveEntry& member,
                      std::vector<SeekPointItem>& points, std::vector<std::string>* notes) {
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

Error IndexArchive(std::span<OmzFile> omz, const archive::ArchiveReader& a,
                   std::vector<std::vector<SeekPointItem>>& points, std::vector<std::string>& notes) {
  const std::vector<archive::ArchiveEntry>& members = a.members;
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
