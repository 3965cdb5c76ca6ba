// omztool verify ARCHIVE [--omz FILE.omz]...: every seek point must be one
// a scan of the member from its start records, and its seek info must hold
// every window byte the scan found needed, as it stands there.
//
// A resumed decoder reads the same compressed bits as one from the start,
// so it decodes the same symbols; its output is right exactly when each
// window byte it reads from before the point is. The scan's seek info holds
// those bytes (the window below the point and every byte the next 32768
// read), so a seek point that matches the scan's state and holds those
// bytes resumes right. Comparing costs a scan of the member and a walk of
// both lists, whatever the number of points: no decoding per point.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>

#include "platform/process.h"
#include "reader/point_list.h"
#include "tools/tool.h"

namespace tools {

namespace {

// A seek info's runs, in order.
struct Runs {
  const std::vector<uint8_t>& info;
  size_t pos = 0;
  uint32_t offset = 0, length = 0;
  const uint8_t* bytes = nullptr;
  bool Next() {
    if (pos + 4 > info.size()) return false;
    offset = seek::GetU16(info.data() + pos);
    length = seek::GetU16(info.data() + pos + 2);
    bytes = info.data() + pos + 4;
    pos += 4 + length;
    return pos <= info.size();
  }
};

// Whether `info` holds every byte of `needed` with its value; otherwise
// why not.
bool Holds(const std::vector<uint8_t>& info, const std::vector<uint8_t>& needed, std::string& why) {
  Runs have{info}, want{needed};
  bool more = have.Next();
  while (want.Next()) {
    while (more && have.offset + have.length <= want.offset) more = have.Next();
    if (!more || have.offset > want.offset) {
      why = "its seek info lacks window offset " + std::to_string(want.offset);
      return false;
    }
    if (want.offset + want.length > have.offset + have.length) {
      why = "its seek info lacks window offset " + std::to_string(have.offset + have.length);
      return false;
    }
    const uint8_t* at = have.bytes + (want.offset - have.offset);
    const auto differ = std::mismatch(want.bytes, want.bytes + want.length, at);
    if (differ.first != want.bytes + want.length) {
      why = "its seek info differs from the member at window offset " +
            std::to_string(want.offset + (differ.first - want.bytes));
      return false;
    }
  }
  return true;
}

// The CRC-32 of an OMZ 2 section's check blocks, over the member's bytes
// as a scan decodes them.
class CheckBlocks final : public seek::RunObserver {
 public:
  CheckBlocks(const seek::OmzSection& section, const reader::PointList& points, uint64_t size) {
    std::vector<uint64_t> positions;
    for (size_t k = 0; k < points.size(); k++) positions.push_back(points.Position(k));
    seek::omz2::ForEachCheckBlock(size, positions.data(), positions.size(), section.checkBlock,
                                  [&](uint64_t from, uint64_t to) { pieces_.push_back({from, to}); });
  }
  void Flushed(const uint8_t* data, uint32_t n) override {
    for (uint64_t at = done_, end = done_ + n; at < end && piece_ < pieces_.size();) {
      const uint64_t to = pieces_[piece_].second;
      const uint64_t take = std::min(to, end) - at;
      crc_ = seek::omz2::Crc32(data + (at - done_), take, crc_);
      at += take;
      if (at == to) {
        crcs_.push_back(crc_);
        crc_ = 0;
        piece_++;
      }
    }
    done_ += n;
  }
  // The first block whose CRC-32 differs from the table's, in words; "".
  std::string Differs(const std::vector<uint32_t>& checks) const {
    for (size_t k = 0; k < checks.size(); k++)
      if (k >= crcs_.size() || crcs_[k] != checks[k])
        return "check block " + std::to_string(k + 1) + " (offsets " + std::to_string(pieces_[k].first) + " to " +
               std::to_string(pieces_[k].second) + ") differs from the member's bytes";
    return "";
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> pieces_;
  std::vector<uint32_t> crcs_;
  size_t piece_ = 0;
  uint64_t done_ = 0;
  uint32_t crc_ = 0;
};

struct Outcome {
  uint64_t ok = 0, failed = 0;
  std::string firstFailure;  // where the first failed point fails, in words
  seek::ScanResult result = seek::ScanResult::Done;
  std::string damage;  // the member's own failure, in words
};

void Failed(Outcome& out, size_t index, const seek::SeekPoint& p, const std::string& why) {
  if (out.failed++ == 0)
    out.firstFailure = "seek point " + std::to_string(index + 1) + " (compressedPos " + std::to_string(p.compressedPos) +
                       ", offset " + std::to_string(p.Position()) + "): " + why;
}

// Scans the member and walks its points beside the section's, both by
// their next unused bit.
Outcome VerifySection(const archive::ArchiveReader& archive, const archive::ArchiveEntry& m, const seek::OmzFile& omz,
                      const seek::OmzSection& section, const reader::PointList& points, seek::WorkFolder& work) {
  Outcome out;
  // An OMZ 2 section: made for this member, its seek infos what is read,
  // its check blocks the member's.
  const bool two = omz.format == seek::OmzFormat::Omz2;
  if (two && section.fingerprint != seek::FingerprintOf(m)) {
    out.failed = points.size();
    out.firstFailure = "the section was made for another version of " + m.name;
    return out;
  }
  std::optional<CheckBlocks> blocks;
  if (two) blocks.emplace(section, points, m.uncompressedSize);
  // A section's points are in stream order, unless it is damaged.
  bool sorted = true;
  for (size_t k = 1; k < points.size() && sorted; k++) sorted = points.BitOffset(k - 1) <= points.BitOffset(k);
  std::vector<size_t> order;
  if (!sorted) {
    order.resize(points.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return points.BitOffset(a) < points.BitOffset(b); });
  }

  seek::Scanner s;
  seek::SeekPointReader truth;
  out.result = ScanOne(archive, m, work, s, truth, {},
                       two ? seek::SeekInfoKind::ReadOnly : seek::SeekInfoKind::Whole, blocks ? &*blocks : nullptr);
  if (out.result != seek::ScanResult::Done) out.damage = seek::ResultNote(archive, m, out.result, s.run);
  const uint64_t decodedTo = s.run.check.count;

  seek::SeekPointItem t;
  bool have = seek::NextSeekPoint(truth, t);
  std::vector<uint8_t> info, needed;
  for (size_t n = 0; n < points.size(); n++) {
    const size_t k = sorted ? n : order[n];
    if (!points.Fits(k)) {
      Failed(out, k, {}, "it lies beyond what a seek point can hold (256 TiB)");
      continue;
    }
    const seek::SeekPointItem item = points.Item(k);
    const seek::SeekPoint& p = item.point;
    while (have && t.point.BitOffset() < p.BitOffset()) have = seek::NextSeekPoint(truth, t);
    if (!have || t.point.BitOffset() != p.BitOffset()) {
      if (have)
        Failed(out, k, p, "no block of the member starts there");
      else if (out.result != seek::ScanResult::Done)
        Failed(out, k, p, "beyond the member's decoded end at " + std::to_string(decodedTo) + " (" +
                              seek::ResultText(out.result) + ")");
      else
        Failed(out, k, p, "no block of the member starts there (past its last block boundary)");
      continue;
    }
    const seek::SeekPoint& r = t.point;
    if (p.Position() != r.Position() || p.compressedPos != r.compressedPos || p.bitCount != r.bitCount ||
        p.bitBuffer != r.bitBuffer) {
      Failed(out, k, p, "the member's state there is offset " + std::to_string(r.Position()) + ", compressedPos " +
                            std::to_string(r.compressedPos) + ", " + std::to_string(r.bitCount) + " bits " +
                            std::to_string(r.bitBuffer));
      continue;
    }
    if (platform::Error e = seek::ReadSeekInfo(omz, item, info)) {
      Failed(out, k, p, e.message);
      continue;
    }
    needed.resize(r.seekInfoSize);
    if (!needed.empty() && platform::TryReadAt(s.recorder.scanFile, t.infoOffset, needed.data(), needed.size()) !=
                               static_cast<long>(needed.size()))
      Fail(s.recorder.ScanFileName + ": the scan file cannot be read back");
    std::string why;
    if (!Holds(info, needed, why)) {
      Failed(out, k, p, why);
      continue;
    }
    out.ok++;
  }
  if (truth.error) Fail(truth.error);
  if (blocks && out.result == seek::ScanResult::Done) {
    if (std::string why = blocks->Differs(section.checks); !why.empty()) {
      out.failed++;
      if (out.firstFailure.empty()) out.firstFailure = why;
    }
  }
  return out;
}

}  // namespace

namespace {

constexpr const char* kUsage = "verify ARCHIVE [--omz FILE.omz]...";

// Adds the rows of one OMZ file's sections; returns the exit status.
int VerifyFile(const std::string& path, const archive::ArchiveReader& reader, seek::WorkFolder& work, Table& t) {
  seek::OmzFile omz;
  if (platform::Error e = seek::OpenOmzFile(omz, path)) Fail(e);
  // The points of every section, packed; the sections say whose they are.
  auto store = std::make_shared<reader::PointStore>();
  reader::PackingSink sink(*store, 0);
  seek::OmzIndex index;
  if (platform::Error e = seek::ReadOmzIndex(omz, index, nullptr, seek::OmzKeep::Points, &sink)) Fail(e);
  if (!index.Whole()) Note(path + ": damaged OMZ file: " + seek::OmzDamageText(index));
  const auto starts = std::make_shared<const reader::FileStarts>(1, 0);
  int status = index.Whole() ? 0 : 1;
  size_t first = 0;
  for (size_t i = 0; i < index.sections.size(); i++) {
    const seek::OmzSection& sec = index.sections[i];
    const reader::PointList points(store, first, static_cast<size_t>(sec.recordCount), starts);
    first += static_cast<size_t>(sec.recordCount);
    const archive::ArchiveEntry* m = archive::FindMember(reader, sec.memberName);
    if (!m) {
      Note("section " + std::to_string(i + 1) + ": " + reader.ArchiveFile.name + ": no member named " + sec.memberName);
      t.Add({path, uint64_t{i + 1}, sec.memberName, uint64_t{points.size()}, uint64_t{0}, uint64_t{points.size()},
             std::string("FAILED (no member of that name)")});
      status = 1;
      continue;
    }
    const Outcome v = VerifySection(reader, *m, omz, sec, points, work);
    std::string what = v.failed || v.result != seek::ScanResult::Done ? "FAILED" : "ok";
    if (v.result != seek::ScanResult::Done) {
      what += std::string(" (member: ") + seek::ResultText(v.result) + ")";
      status = 1;
      Note("section " + std::to_string(i + 1) + ": " + v.damage);
    }
    if (v.failed) {
      status = 1;
      Note("section " + std::to_string(i + 1) + " (" + sec.memberName + "): " + std::to_string(v.failed) +
           " seek point(s) failed; the first: " + v.firstFailure);
    }
    t.Add({path, uint64_t{i + 1}, sec.memberName, uint64_t{points.size()}, v.ok, v.failed, what});
  }
  return status;
}

}  // namespace

int Verify(const Options& o) {
  std::string archivePath;
  std::vector<std::string> names;
  bool byDefault = false;
  if (o.args.size() == 3) {
    std::string omz;
    TellOmzAndArchive(o.args[1], o.args[2], kUsage, omz, archivePath);
    names = o.omzFiles;
    names.insert(names.begin(), omz);
  } else {
    Expect(o, 2, kUsage);
    archivePath = o.args[1];
    names = OmzFilesOf(o, archivePath, byDefault);
    if (names.empty())
      Fail(seek::DefaultOmzName(archivePath) + ": no such file (the OMZ file taken when none is named; name one with "
           "--omz)");
  }
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, archivePath);
  // Each file is opened as its turn comes; one taken by default says so.
  if (byDefault) {
    std::vector<seek::OmzFile> check;
    OpenOmzFilesOrFail(names, true, check);
  }
  seek::WorkFolder work;
  Table t{{"file", "section", "member", "seekPoints", "verified", "failed", "status"}, {}};
  int status = 0;
  for (const std::string& path : names) status = std::max(status, VerifyFile(path, reader, work, t));
  Print(t, o.json);
  return status;
}

}  // namespace tools
