// The seek points of members, gathered from the sections of their names in
// OMZ files and checked against what the archive says of each member. The
// walks hand their points straight to a packed store (24 bytes a point),
// and a member read from one section keeps its part of that store.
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

// A section's points, [first, first + section.recordCount) of the store.
struct SectionPoints {
  size_t file;
  const seek::OmzSection* section;
  size_t first;
};

// A section's points lie inside the member and follow the stream: each
// further on in the compressed data than the one before, and no earlier in
// the output. A point is a block boundary, and a block follows it, so it
// lies before the compressed data's end.
Error CheckSection(const OmzFile& f, const SectionPoints& s, const PointStore& store,
                   const std::shared_ptr<const FileStarts>& starts, const archive::ArchiveEntry& m) {
  const seek::OmzSection& section = *s.section;
  // An OMZ 2 section names the member it was made for.
  if (section.hasFingerprint && section.fingerprint != seek::FingerprintOf(m))
    return {Status::OmzMismatch, f.path + ": the section at offset " + std::to_string(section.offset) +
                                     " was made for another version of " + m.name + " (" +
                                     std::to_string(section.fingerprint.decodedSize) + " bytes, CRC-32 " +
                                     Hex(section.fingerprint.crc) + "; the archive's: " +
                                     std::to_string(m.uncompressedSize) + " bytes, CRC-32 " + Hex(m.crc) + ")"};
  if (section.recordCount == 0) return {};
  if (m.method != archive::kMethodDeflate) return Mismatch(f, section, "the member is not deflated");
  const uint64_t compressedBits = uint64_t{m.compressedSize} * 8;
  // A list of the section alone, to read its points by.
  const PointList points(std::shared_ptr<const PointStore>(std::shared_ptr<const PointStore>{}, &store), s.first,
                         static_cast<size_t>(section.recordCount), starts);
  for (size_t k = 0; k < points.size(); k++) {
    const auto which = [k] { return "seek point " + std::to_string(k + 1) + " "; };  // only for an error
    if (!points.Fits(k))
      return Mismatch(f, section, which() + "lies beyond what a seek point can hold (256 TiB)");
    const seek::SeekPoint p = points.Point(k);
    if (p.bitCount > uint64_t{p.compressedPos} * 8 || p.BitOffset() >= compressedBits)
      return Mismatch(f, section, which() + "lies beyond its compressed size (" + std::to_string(m.compressedSize) +
                                      " bytes)");
    if (p.Position() > m.uncompressedSize)
      return Mismatch(f, section, which() + "lies at " + std::to_string(p.Position()) + ", beyond its size (" +
                                      std::to_string(m.uncompressedSize) + " bytes)");
    if (k > 0 && (points.BitOffset(k) <= points.BitOffset(k - 1) || points.Position(k) < points.Position(k - 1)))
      return Mismatch(f, section, which() + "comes before the point ahead of it");
  }
  return {};
}

Error Disagree(const std::string& name) {
  return {Status::OmzMismatch,
          "the sections of " + name + " in the OMZ files disagree: they cannot all belong to this member"};
}

// An OMZ 2 section checks what is read through it, so a member that has
// one is read through one alone: the one with the most points. False when
// the member has none.
bool TakeOmz2(const archive::ArchiveEntry& m, const std::vector<SectionPoints>& sections,
              const std::shared_ptr<const PointStore>& store, const std::shared_ptr<const FileStarts>& starts,
              PointList& points, std::vector<std::string>* notes) {
  const SectionPoints* best = nullptr;
  for (const SectionPoints& s : sections)
    if (s.section->hasFingerprint && (!best || s.section->recordCount > best->section->recordCount)) best = &s;
  if (!best) return false;
  points = PointList(store, best->first, static_cast<size_t>(best->section->recordCount), starts);
  std::vector<uint64_t> cuts;
  for (size_t k = 0; k < points.size(); k++) cuts.push_back(points.Position(k));
  auto checks = std::make_shared<CheckTable>();
  if (!checks->Build(std::move(cuts), best->section->checks, best->section->checkBlock, m.uncompressedSize)) {
    points = {};  // cannot happen: the walk checked the table against the points
    return true;
  }
  points.SetChecks(std::move(checks));
  if (notes && sections.size() > 1)
    notes->push_back(m.name + ": read through the OMZ 2 section at offset " + std::to_string(best->section->offset) +
                     " alone; " + std::to_string(sections.size() - 1) + " other section(s) are not used");
  return true;
}

// The member's list from its checked sections. One section is its part of
// the store as it stands; sections from several files (or one appended
// twice) merge into a store of their own, and must tell the same story:
// the further on in the compressed data, the further on in the output.
Error MergePoints(const std::string& name, const std::vector<SectionPoints>& sections,
                  const std::shared_ptr<const PointStore>& store, const std::shared_ptr<const FileStarts>& starts,
                  PointList& points) {
  points = {};
  if (sections.size() == 1) {
    points = PointList(store, sections[0].first, static_cast<size_t>(sections[0].section->recordCount), starts);
    return {};
  }
  size_t total = 0;
  for (const SectionPoints& s : sections) total += static_cast<size_t>(s.section->recordCount);
  if (total == 0) return {};
  std::vector<PackedPoint> all;
  all.reserve(total);
  for (const SectionPoints& s : sections)
    for (size_t k = 0; k < s.section->recordCount; k++) all.push_back((*store)[s.first + k]);
  const auto bits = [](const PackedPoint& p) {
    return (p.w[1] & ((uint64_t{1} << 48) - 1)) * 8 - ((p.w[2] >> 48) & 0xF);
  };
  const auto position = [](const PackedPoint& p) { return p.w[0] & ((uint64_t{1} << 48) - 1); };
  std::stable_sort(all.begin(), all.end(), [&](const PackedPoint& a, const PackedPoint& b) { return bits(a) < bits(b); });
  auto merged = std::make_shared<PointStore>();
  for (const PackedPoint& p : all) {
    if (merged->size() > 0) {
      const PackedPoint& last = (*merged)[merged->size() - 1];
      if (position(p) < position(last) || (bits(p) == bits(last) && position(p) != position(last)))
        return Disagree(name);
      if (bits(p) == bits(last)) continue;  // the same point twice
    }
    merged->push_back(p);
  }
  const size_t count = merged->size();
  points = PointList(std::move(merged), 0, count, starts);
  return {};
}

// A file cut short or damaged gives the sections before the damage, and a
// note.
Error ReadIndex(OmzFile& f, seek::OmzIndex& index, const std::string* onlyMember, std::vector<std::string>* notes,
                seek::OmzPointSink& sink) {
  if (Error e = seek::ReadOmzIndex(f, index, onlyMember, seek::OmzKeep::Points, &sink)) return e;
  if (notes && !index.Whole()) notes->push_back(f.path + ": damaged OMZ file: " + seek::OmzDamageText(index));
  return {};
}

}  // namespace

Error IndexSeekPoints(std::span<OmzFile> omz, const archive::ArchiveEntry& member, PointList& points,
                      std::vector<std::string>* notes) {
  points = {};
  if (omz.size() > kMaxOmzFiles) return {Status::Argument, "more than " + std::to_string(kMaxOmzFiles) + " OMZ files"};
  auto store = std::make_shared<PointStore>();
  auto starts = std::make_shared<FileStarts>();
  std::vector<seek::OmzIndex> indexes(omz.size());
  std::vector<SectionPoints> sections;
  uint64_t start = 0;
  for (size_t i = 0; i < omz.size(); i++) {
    starts->push_back(start);
    PackingSink sink(*store, start);
    size_t first = store->size();
    if (Error e = ReadIndex(omz[i], indexes[i], &member.name, notes, sink)) return e;
    for (const seek::OmzSection& section : indexes[i].sections) {
      sections.push_back({i, &section, first});
      if (Error e = CheckSection(omz[i], sections.back(), *store, starts, member)) return e;
      first += static_cast<size_t>(section.recordCount);
    }
    start += indexes[i].fileSize;
  }
  if (TakeOmz2(member, sections, store, starts, points, notes)) return {};
  if (Error e = MergePoints(member.name, sections, store, starts, points)) return e;
  return {};
}

Error IndexArchive(std::span<OmzFile> omz, const archive::ArchiveReader& a, std::vector<PointList>& points,
                   std::vector<std::string>& notes) {
  const std::vector<archive::ArchiveEntry>& members = a.members;
  points.assign(members.size(), {});
  notes.clear();
  if (omz.size() > kMaxOmzFiles) return {Status::Argument, "more than " + std::to_string(kMaxOmzFiles) + " OMZ files"};
  std::unordered_map<std::string_view, size_t> first;
  for (size_t m = members.size(); m-- > 0;) first[members[m].name] = m;
  auto store = std::make_shared<PointStore>();
  auto starts = std::make_shared<FileStarts>();
  std::vector<seek::OmzIndex> indexes(omz.size());
  std::vector<std::vector<SectionPoints>> byMember(members.size());
  std::vector<bool> failed(members.size());
  uint64_t start = 0;
  for (size_t i = 0; i < omz.size(); i++) {
    starts->push_back(start);
    PackingSink sink(*store, start);
    size_t at = store->size();
    if (Error e = ReadIndex(omz[i], indexes[i], nullptr, &notes, sink)) return e;
    for (const seek::OmzSection& section : indexes[i].sections) {
      const SectionPoints s{i, &section, at};
      at += static_cast<size_t>(section.recordCount);
      const auto found = first.find(section.memberName);
      if (found == first.end() || failed[found->second]) continue;
      if (Error e = CheckSection(omz[i], s, *store, starts, members[found->second])) {
        failed[found->second] = true;
        byMember[found->second].clear();
        notes.push_back(e.message + "; the member is read without seek points");
        continue;
      }
      byMember[found->second].push_back(s);
    }
    start += indexes[i].fileSize;
  }
  for (size_t m = 0; m < members.size(); m++) {
    if (byMember[m].empty()) continue;
    if (TakeOmz2(members[m], byMember[m], store, starts, points[m], &notes)) continue;
    if (Error e = MergePoints(members[m].name, byMember[m], store, starts, points[m]))
      notes.push_back(e.message + "; the member is read without seek points");
  }
  return {};
}

}  // namespace reader
