// Rewriting an OMZ file without some of its sections, or with fewer points
// in them (omz_edit.h). Under the old file's exclusive lock: its index is
// read, the new file is written beside it from the old one's bytes, a few
// hundred kilobytes at a time, and renamed over it.
#include "seek/omz_edit.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "seek/omz2_build.h"
#include "seek/omz_file.h"
#include "seek/scan.h"

namespace seek {

using namespace omz2;

namespace {

constexpr size_t kWriteChunk = 256 * 1024;
// OpenLocked gives up with ESTALE once this many opens in a row each found the name moved to
// another file after the lock was taken.
constexpr int kOpenAttempts = 8;

using platform::Error;
using platform::Status;

// The new file, written in order from the start.
struct Writer {
  // The new file, made beside the old one; EditOmzFile writes into it through Flush and renames it
  // over the old path with TryCommitReplacement.
  platform::Replacement out;
  std::vector<uint8_t> buffer;
  // Because buffered bytes count too, end is always the offset in the new file of the next byte
  // put, which is why it serves as a section's offset and the directory's position.
  uint64_t end = 0;  // bytes written and buffered
  // The first write error sticks: later Flush calls skip writing but still clear the buffer, and
  // end keeps counting. EditOmzFile looks at err only once, after the last Flush.
  int err = 0;

  void Put(const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    buffer.insert(buffer.end(), p, p + n);
    end += n;
    // Bytes pile up until the buffer reaches kWriteChunk, then go out in a single write.
    if (buffer.size() >= kWriteChunk) Flush();
  }
  void Flush() {
    if (!err && !buffer.empty()) err = platform::TryWrite(out.file, buffer.data(), buffer.size());
    buffer.clear();
  }
};

// Holds path and how by reference, so an Editor lives only within the EditOmzFile call that made
// it.
struct Editor {
  const std::string& path;
  const OmzEditOptions& how;
  platform::File old;
  OmzIndex index;
  Writer w;
  uint64_t decodedBefore = 0;  // compressed bytes of the members thinned before this one

  // Turns one member's decode progress into progress over the whole edit. For example, if the
  // first thinned member had 1000 compressed bytes, 200 bytes into the second it reports 1200.
  static void Progress(void* context, uint64_t compressedDone) {
    const Editor& e = *static_cast<Editor*>(context);
    e.how.progress.report(e.how.progress.context, e.decodedBefore + compressedDone);
  }

  Error ReadError(int err) const { return platform::SystemError(Status::OmzUnreadable, path, err); }

  // Copies n bytes of the old file from `at`.
  Error Copy(uint64_t at, uint64_t n) {
    // Reads go straight into the tail of the writer's buffer, each at most kWriteChunk bytes. The
    // loop stops early once a write has failed; that error comes out later through w.err.
    while (n > 0 && !w.err) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, kWriteChunk));
      const size_t from = w.buffer.size();
      w.buffer.resize(from + piece);
      const long got = platform::TryReadAt(old, at, w.buffer.data() + from, piece);
      // A short read counts as EIO, since a file checked under the lock should hold every byte its
      // index names.
      if (got != static_cast<long>(piece)) return ReadError(got < 0 ? errno : EIO);
      // end advances just as Put would advance it, so offsets stay right whether bytes were copied
      // or put.
      w.end += piece;
      at += piece;
      n -= piece;
      if (w.buffer.size() >= kWriteChunk) w.Flush();
    }
    return {};
  }
};

// What becomes of one section: the points kept (all of them when it is not
// edited), none when it goes.
struct Plan {
  // Null when no edit names the section; such a section keeps every point and is never Gone, even
  // with no points at all.
  const SectionEdit* edit = nullptr;
  std::vector<size_t> kept;
  bool Gone() const { return edit && kept.empty(); }
  // A thinning that keeps every point still counts as whole, and the section is copied byte for
  // byte.
  bool Whole(const OmzSection& s) const { return kept.size() == s.points.size(); }
};

// Seek positions in the section's own point order, the input to PointsKept and PieceEnds.
std::vector<uint64_t> PositionsOf(const OmzSection& s) {
  std::vector<uint64_t> positions;
  positions.reserve(s.points.size());
  for (const SeekPointItem& p : s.points) positions.push_back(p.point.Position());
  return positions;
}

// Opens the existing file for writing and takes its exclusive lock; a file
// removed or replaced while we waited is opened again.
Error OpenLocked(platform::File& f, const std::string& path) {
  for (int attempt = 1;; attempt++) {
    const platform::OpenResult opened = platform::TryOpenRegular(f, path, platform::Access::ReadWrite);
    if (opened.notRegular) return {Status::NotOmz, path + ": not an OMZ file"};
    if (opened.err) return platform::SystemError(Status::OmzUnreadable, path, opened.err);
    // The lock wait is bounded by kOmzLockWaitMs; on failure the handle is closed so nothing is
    // left open.
    if (int err = platform::TryLock(f, platform::LockKind::Exclusive, kOmzLockWaitMs)) {
      platform::TryClose(f);
      return platform::SystemError(Status::OmzWrite, path, err);
    }
    // While we waited, another editor may have renamed a new file over the path, as EditOmzFile
    // does, leaving our locked handle on a file no longer named there; then we open again.
    if (platform::StillNamed(f, path)) return {};
    platform::TryClose(f);
    if (attempt == kOpenAttempts) return platform::SystemError(Status::OmzWrite, path, ESTALE);
  }
}

// --- Classic files -------------------------------------------------------------

Error WriteClassic(Editor& e, const std::vector<Plan>& plans) {
  // Classic layout: the magic, then for each section its name, a NUL, its records and an end byte.
  e.w.Put(kOmzMagic, kOmzMagicSize);
  for (size_t i = 0; i < e.index.sections.size(); i++) {
    const OmzSection& s = e.index.sections[i];
    if (plans[i].Gone()) continue;
    e.w.Put(s.memberName.data(), s.memberName.size());
    e.w.Put("", 1);
    for (size_t k : plans[i].kept) {
      const SeekPointItem& p = s.points[k];
      // Each record sits just before its seek info, so one copy from infoOffset - kSize takes the
      // record and its info together.
      if (Error err = e.Copy(p.infoOffset - omz_record::kSize, omz_record::kSize + uint64_t{p.point.seekInfoSize}))
        return err;
    }
    e.w.Put(&kOmzSectionEnd, 1);
  }
  return {};
}

// --- OMZ 2 files ----------------------------------------------------------------

// The CRC-32 of each piece of a member's output, the pieces given in order
// and covering it.
class PieceCrcs {
 public:
  // ends must ascend and together cover the member's output; each piece gets a CRC that starts
  // again from zero.
  explicit PieceCrcs(std::vector<uint64_t> ends) : ends_(std::move(ends)) { crcs_.reserve(ends_.size()); }
  // Splits flushed output at piece ends. With ends {100, 250}, Take(at 90, n 50) finishes piece 0
  // with 10 bytes, then carries 40 bytes into piece 1. Bytes past the last end are ignored.
  void Take(const uint8_t* data, uint64_t at, uint32_t n) {
    for (uint64_t end = at + n; at < end && crcs_.size() < ends_.size();) {
      const uint64_t take = std::min(ends_[crcs_.size()], end) - at;
      crc_ = Crc32(data, take, crc_);
      data += take;
      at += take;
      if (at == ends_[crcs_.size()]) {
        crcs_.push_back(crc_);
        crc_ = 0;
      }
    }
  }
  const std::vector<uint32_t>& Crcs() const { return crcs_; }

 private:
  std::vector<uint64_t> ends_;
  std::vector<uint32_t> crcs_;
  uint32_t crc_ = 0;
};

// Collects only the end of each check block that ForEachCheckBlock reports for this size, these
// positions and this block size.
std::vector<uint64_t> PieceEnds(uint64_t size, const std::vector<uint64_t>& positions, uint32_t block) {
  std::vector<uint64_t> ends;
  ForEachCheckBlock(size, positions.data(), positions.size(), block, [&](uint64_t, uint64_t to) { ends.push_back(to); });
  return ends;
}

// Watches a decode of the member: the old check blocks and the new.
class TwoCuts final : public RunObserver {
 public:
  TwoCuts(std::vector<uint64_t> oldEnds, std::vector<uint64_t> newEnds)
      : old_(std::move(oldEnds)), new_(std::move(newEnds)) {}
  // Both tables see the same bytes at the same output offset, so a single decode yields the old
  // and new check CRCs.
  void Flushed(const uint8_t* data, uint32_t n) override {
    old_.Take(data, done_, n);
    new_.Take(data, done_, n);
    done_ += n;
  }
  PieceCrcs old_, new_;

 private:
  uint64_t done_ = 0;
};

// The check table of a thinned section: the member decoded whole, the old
// table checked against its bytes on the way.
Error NewChecks(Editor& e, const OmzSection& s, const std::vector<uint64_t>& keptPositions,
                std::vector<uint32_t>& checks) {
  const archive::ArchiveReader* a = e.how.archive;
  if (!a)
    return {Status::Argument, e.path + ": thinning the OMZ 2 section of " + s.memberName +
                                  " cuts its check blocks anew, which needs the member's archive"};
  const archive::ArchiveEntry* m = archive::FindMember(*a, s.memberName);
  if (!m) return {Status::NoMember, a->ArchiveFile.name + ": no member named " + s.memberName};
  if (FingerprintOf(*m) != s.fingerprint)
    return {Status::OmzMismatch, e.path + ": the section of " + s.memberName + " was made for another version of " +
                                     s.memberName + " than the one in " + a->ArchiveFile.name};
  // Locate works on a copy, so m stays as FindMember returned it for the name and sizes used
  // below.
  archive::ArchiveEntry located = *m;
  if (platform::Error le = archive::Locate(*a, located)) return le;
  const std::vector<uint64_t> oldPositions = PositionsOf(s);
  const uint64_t size = s.fingerprint.decodedSize;
  // The old cut uses every point and the new one only the kept points, with the same check block
  // size, so the new table matches the kept points alone.
  TwoCuts cuts(PieceEnds(size, oldPositions, s.checkBlock), PieceEnds(size, keptPositions, s.checkBlock));
  auto scanner = std::make_unique<Scanner>();
  // CountOnly counts the output without storing it. Progress is reported only when the caller gave
  // a report function.
  const ScanResult result = ScanMember(*scanner, {.member = archive::DataOf(*a, located),
                                                  .output = CountOnly(m->uncompressedSize),
                                                  .progress = {e.how.progress.report ? Editor::Progress : nullptr, &e},
                                                  .observer = &cuts});
  // Grows even when the scan fails, though the edit then stops.
  e.decodedBefore += m->compressedSize;
  if (result == ScanResult::WindowNoMemory || result == ScanResult::FixedTableNoMemory)
    return {Status::NoMemory, "out of memory"};
  if (result != ScanResult::Done) {
    std::string why = DamageText(scanner->run, result);
    if (const std::string cut = archive::DataCutText(*a, *m); !cut.empty()) why = cut;
    return {Status::BadData, "the data of " + s.memberName + " is damaged: " + why};
  }
  // Only if the recomputed old CRCs equal the stored table are these the bytes the section was
  // built from, and only then are the new CRCs trusted.
  if (cuts.old_.Crcs() != s.checks)
    return {Status::OmzMismatch, e.path + ": the check blocks of the section of " + s.memberName +
                                     " are not the member's bytes (made for another version of it?)"};
  checks = cuts.new_.Crcs();
  return {};
}

// A thinned section: new tables, then the stored seek infos of the points
// kept, as they were.
Error WriteThinned(Editor& e, const OmzSection& s, const std::vector<size_t>& kept, DirectoryEntry& d) {
  std::vector<uint64_t> positions;
  for (size_t k : kept) positions.push_back(s.points[k].point.Position());
  std::vector<uint32_t> checks;
  if (Error err = NewChecks(e, s, positions, checks)) return err;

  SectionHeader h;
  h.fingerprint = s.fingerprint;
  h.nameLength = static_cast<uint32_t>(s.memberName.size());
  h.checkBlock = s.checkBlock;
  h.pointCount = kept.size();
  h.checkCount = checks.size();
  h.tablesLength = h.ExpectedTablesLength();
  // The stored infos' headers first: the table says where each lies.
  std::vector<PointEntry> points;
  // Offsets here count from the section's frame. The first kept info lands at kFrameSize +
  // tablesLength, and each later one kInfoHeaderSize + storedSize further on.
  uint64_t at = kFrameSize + h.tablesLength;  // from the frame
  for (size_t k : kept) {
    const SeekPointItem& p = s.points[k];
    uint8_t head[kInfoHeaderSize];
    // Only the info's header is read here, for its stored size and CRC; the table has to be
    // written before the infos it points to.
    const long got = platform::TryReadAt(e.old, p.infoOffset, head, sizeof head);
    if (got != static_cast<long>(sizeof head)) return e.ReadError(got < 0 ? errno : EIO);
    const InfoHeader info = DecodeInfoHeader(head);
    PointEntry entry;
    entry.point = p.point;
    entry.infoOffset = at;
    entry.storedSize = info.storedSize;
    entry.storedCrc = info.storedCrc;
    points.push_back(entry);
    at += kInfoHeaderSize + uint64_t{info.storedSize};
  }

  // The frame is put next, so the writer's current end is where this section starts.
  d.sectionOffset = e.w.end;
  d.tablesLength = h.tablesLength;
  d.fingerprint = h.fingerprint;
  d.nameLength = h.nameLength;
  d.pointCount = h.pointCount;
  uint8_t frame[kFrameSize];
  Frame f;
  std::memcpy(f.kind, kSection, 4);
  // The frame's length leaves out the frame itself: tables plus infos.
  f.length = at - kFrameSize;
  EncodeFrame(f, frame);
  e.w.Put(frame, sizeof frame);
  // Laid out as Tables in omz2_write.cpp lays them out: header, name, point entries, checks, then
  // a CRC over everything before it.
  std::vector<uint8_t> t(h.tablesLength);
  EncodeSectionHeader(h, t.data());
  std::copy(s.memberName.begin(), s.memberName.end(), t.begin() + kSectionHeaderSize);
  for (size_t k = 0; k < points.size(); k++) EncodePoint(points[k], t.data() + h.PointsAt() + k * kPointSize);
  for (size_t k = 0; k < checks.size(); k++) SetU32(t.data() + h.ChecksAt() + 4 * k, checks[k]);
  SetU32(t.data() + h.TablesCrcAt(), Crc32(t.data(), h.TablesCrcAt()));
  e.w.Put(t.data(), t.size());
  for (size_t i = 0; i < kept.size(); i++) {
    // A stored info that does not check is not carried into a new file.
    const size_t from = e.w.buffer.size();
    const uint64_t n = kInfoHeaderSize + uint64_t{points[i].storedSize};
    if (Error err = e.Copy(s.points[kept[i]].infoOffset, n)) return err;
    // The CRC covers the stored bytes only, not the info header in front of them.
    if (e.w.buffer.size() == from + n &&
        Crc32(e.w.buffer.data() + from + kInfoHeaderSize, points[i].storedSize) != points[i].storedCrc)
      return {Status::OmzDamaged, e.path + ": damaged seek info in the section of " + s.memberName};
  }
  return {};
}

// Puts a directory chunk (entry count, entries with names, CRC) at the writer's end, then a tail
// frame that records where that chunk starts and how long its payload is, so a reader at the
// file's end can find it.
void WriteDirectoryAndTail(Writer& w, const std::vector<std::pair<DirectoryEntry, std::string>>& entries) {
  const uint64_t at = w.end;
  std::vector<uint8_t> payload(8);
  SetU64(payload.data(), entries.size());
  for (const auto& [d, name] : entries) {
    uint8_t entry[kDirectoryEntrySize];
    EncodeDirectoryEntry(d, entry);
    payload.insert(payload.end(), entry, entry + sizeof entry);
    payload.insert(payload.end(), name.begin(), name.end());
  }
  uint8_t crc[4];
  SetU32(crc, Crc32(payload.data(), payload.size()));
  payload.insert(payload.end(), crc, crc + 4);
  uint8_t frame[kFrameSize];
  Frame f;
  std::memcpy(f.kind, kDirectory, 4);
  // The length counts the trailing CRC.
  f.length = payload.size();
  EncodeFrame(f, frame);
  w.Put(frame, sizeof frame);
  w.Put(payload.data(), payload.size());
  uint8_t tail[kFrameSize + kTailPayloadSize];
  std::memcpy(f.kind, kTail, 4);
  f.length = kTailPayloadSize;
  EncodeFrame(f, tail);
  EncodeTail({at, payload.size()}, tail + kFrameSize);
  w.Put(tail, sizeof tail);
}

// Rewrites the file header, then the sections left in their old order, then a new directory
// listing their new offsets.
Error WriteOmz2(Editor& e, const std::vector<Plan>& plans) {
  uint8_t header[kHeaderSize];
  EncodeFileHeader(header);
  e.w.Put(header, sizeof header);
  std::vector<std::pair<DirectoryEntry, std::string>> directory;
  for (size_t i = 0; i < e.index.sections.size(); i++) {
    const OmzSection& s = e.index.sections[i];
    if (plans[i].Gone()) continue;
    DirectoryEntry d;
    if (!plans[i].Whole(s)) {
      if (Error err = WriteThinned(e, s, plans[i].kept, d)) return err;
      directory.emplace_back(d, s.memberName);
      continue;
    }
    // Kept as it is: the chunk moves whole (its offsets are its own).
    uint8_t head[kFrameSize];
    Frame f;
    const long got = platform::TryReadAt(e.old, s.offset, head, sizeof head);
    if (got != static_cast<long>(sizeof head)) return e.ReadError(got < 0 ? errno : EIO);
    if (!DecodeFrame(head, f) || !f.Is(kSection)) return {Status::OmzDamaged, e.path + ": damaged OMZ file"};
    // A section can move, since earlier ones may be dropped or thinned; its inner offsets count
    // from its own frame, so copying it as is keeps them right.
    d.sectionOffset = e.w.end;
    d.tablesLength = s.tablesLength;
    d.fingerprint = s.fingerprint;
    d.nameLength = static_cast<uint32_t>(s.memberName.size());
    d.pointCount = s.recordCount;
    // Copies the frame and all that its length covers: tables and infos.
    if (Error err = e.Copy(s.offset, kFrameSize + f.length)) return err;
    directory.emplace_back(d, s.memberName);
  }
  WriteDirectoryAndTail(e.w, directory);
  return {};
}

}  // namespace

// Keeps a point only if it lies at least `every` past the last point kept, and last begins at 0.
// With positions {0, 40, 90, 130, 210} and every 100, only index 3 (130) is kept. every 0 keeps
// all.
std::vector<size_t> PointsKept(const std::vector<uint64_t>& positions, uint64_t every) {
  std::vector<size_t> kept;
  uint64_t last = 0;
  for (size_t k = 0; k < positions.size(); k++) {
    if (every != 0 && positions[k] < last + every) continue;
    kept.push_back(k);
    last = positions[k];
  }
  return kept;
}

Error EditOmzFile(const std::string& path, const std::vector<SectionEdit>& edits, const OmzEditOptions& how,
                  OmzEdited* done) {
  Editor e{path, how, {}, {}, {}, 0};
  if (Error err = OpenLocked(e.old, path)) return err;
  // Under the lock: the file as it is now, whole but for a last section cut
  // short, which is left out.
  if (Error err = CheckOmzFile(e.old, e.index, OmzKeep::Points)) return err;
  // Sections that could not be read, or ones set aside, would vanish in a rewrite, so the file is
  // refused instead.
  if (e.index.sectionCount != e.index.sections.size() || !e.index.setAside.empty())
    return {Status::OmzDamaged, path + ": it holds sections this program cannot read, which a rewrite would lose; "
                                       "it is left as it is"};

  // By default each section keeps all its points; edits narrow that below.
  std::vector<Plan> plans(e.index.sections.size());
  for (size_t i = 0; i < plans.size(); i++) {
    plans[i].kept.resize(e.index.sections[i].points.size());
    for (size_t k = 0; k < plans[i].kept.size(); k++) plans[i].kept[k] = k;
  }
  for (const SectionEdit& edit : edits) {
    size_t i = 0;
    // A section is matched by offset and name together, so an edit made from an older reading of
    // the file finds no match.
    while (i < e.index.sections.size() &&
           (e.index.sections[i].offset != edit.offset || e.index.sections[i].memberName != edit.memberName))
      i++;
    if (i == e.index.sections.size())
      return {Status::Argument, path + ": no section of " + edit.memberName + " at offset " +
                                    std::to_string(edit.offset) + " (the file has changed since it was read)"};
    Plan& plan = plans[i];
    if (plan.edit)
      return {Status::Argument, path + ": the section at offset " + std::to_string(edit.offset) + " is edited twice"};
    plan.edit = &edit;
    // A thinning that keeps no point also leaves kept empty, so that section is dropped as well.
    if (edit.kind == SectionEdit::Kind::Remove)
      plan.kept.clear();
    else
      plan.kept = PointsKept(PositionsOf(e.index.sections[i]), edit.every);
  }

  if (int err = platform::TryBeginReplacement(e.w.out, path, e.old))
    return platform::SystemError(Status::OmzWrite, path, err);
  // The new file keeps the old one's format.
  if (Error err = e.index.format == OmzFormat::Omz2 ? WriteOmz2(e, plans) : WriteClassic(e, plans)) return err;
  // The final Flush has to come before err is read and the rename is made, or the last partial
  // chunk would be lost.
  e.w.Flush();
  if (e.w.err) return platform::SystemError(Status::OmzWrite, path, e.w.err);
  if (int err = platform::TryCommitReplacement(e.w.out)) return platform::SystemError(Status::OmzWrite, path, err);

  if (done) {
    *done = {};
    done->sizeBefore = e.index.fileSize;
    done->sizeAfter = e.w.end;
    // The bytes from damageAt to the old file's end, such as a last section cut short, which the
    // rewrite leaves out.
    done->tornBytes = e.index.fileSize - e.index.damageAt;
    done->sectionsBefore = plans.size();
    for (size_t i = 0; i < plans.size(); i++) {
      done->sectionsAfter += !plans[i].Gone();
      done->pointsBefore += e.index.sections[i].recordCount;
      done->pointsAfter += plans[i].kept.size();
    }
    // One entry per edit, in the order the edits were given, with the record counts before and
    // after.
    for (const SectionEdit& edit : edits) {
      for (size_t i = 0; i < plans.size(); i++)
        if (plans[i].edit == &edit) done->sections.push_back({e.index.sections[i].recordCount, plans[i].kept.size()});
    }
  }
  // Closing the old file lets its lock go: a writer that waited for it
  // finds the name taken by the new file and opens that.
  platform::TryClose(e.old);
  return {};
}

}  // namespace seek
