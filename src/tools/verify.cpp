// omztool verify FILE.omz ARCHIVE: every seek point resumed with nothing but
// its seek info must give what a decode from the member's start gives.
#include <algorithm>

#include "platform/process.h"
#include "tools/tool.h"

namespace tools {

namespace {

using seek::kWindowSize;
constexpr uint64_t kWindowMask = kWindowSize - 1;

// Decodes a member from its start and checks each point as soon as the
// truth around it is known: resuming there must give the same 32768 bytes
// after the point (beyond that the window holds nothing from before it).
struct Verifier final : seek::RunObserver {
  const seek::OmzFile& omz;
  archive::MemberData member;
  seek::Run resumer = {};
  std::vector<const seek::SeekPointItem*> points = {};  // by position
  size_t next = 0;
  std::vector<uint8_t> truth = {};  // output from truthBase on
  uint64_t truthBase = 0;
  uint64_t produced = 0;
  uint64_t ok = 0, failed = 0;
  std::string firstFailure = {};  // where the first failed point fails, in words

  bool Known(uint64_t abs) const { return abs >= truthBase && abs < truthBase + truth.size(); }

  void Failed(size_t index, const seek::SeekPoint& r, const std::string& why) {
    if (failed++ == 0)
      firstFailure = "seek point " + std::to_string(index + 1) + " (compressedPos " + std::to_string(r.compressedPos) +
                     ", offset " + std::to_string(r.Position()) + "): " + why;
  }

  Verifier(const seek::OmzFile& f, const archive::MemberData& m) : omz(f), member(m) {}

  void Check(size_t index) {
    const seek::SeekPointItem& e = *points[index];
    const seek::SeekPoint& r = e.point;
    const uint64_t point = r.Position();
    const uint64_t end = std::min<uint64_t>(point + kWindowSize, produced);
    if (point > produced) return Failed(index, r, "beyond the member's decoded end at " + std::to_string(produced));
    if (r.uncompressedPos < truthBase) return Failed(index, r, "not in stream order");
    std::vector<uint8_t> info;
    if (platform::Error err = seek::ReadSeekInfo(omz, e, info)) return Failed(index, r, err.message);

    // The window as it stood at the point, every byte the truth knows changed.
    std::vector<uint8_t> wrong(kWindowSize);
    const uint64_t p = point & kWindowMask;
    for (uint64_t w = 0; w < kWindowSize; w++) {
      const int64_t abs = static_cast<int64_t>(point - p + w) - (w < p ? 0 : int64_t{kWindowSize});
      const bool known = abs >= 0 && Known(static_cast<uint64_t>(abs));
      wrong[w] =
          static_cast<uint8_t>(~(known ? truth[static_cast<size_t>(static_cast<uint64_t>(abs) - truthBase)] : 0));
    }
    // A classic seek info holds the window below the point too; an OMZ 2
    // one serves from the point on.
    const uint64_t start = omz.format == seek::OmzFormat::Omz2 ? point : r.uncompressedPos;
    std::vector<uint8_t> got(end - start);
    uint64_t copied = 0;
    const seek::ScanResult result = seek::ResumeAt(resumer, member, {r, info, wrong.data()}, start, got, copied);
    if (result != seek::ScanResult::Done) return Failed(index, r, seek::ResultText(result));
    if (copied != got.size()) return Failed(index, r, "the resumed member ends at " + std::to_string(start + copied));
    const auto from = truth.begin() + static_cast<long>(start - truthBase);
    const auto diff = std::mismatch(got.begin(), got.end(), from);
    if (diff.first != got.end())
      return Failed(index, r, "first difference at offset " + std::to_string(start + (diff.first - got.begin())));
    ok++;
  }

  // Checks what the truth so far allows, then forgets what no point needs.
  void Advance(bool atEnd) {
    while (next < points.size() && (atEnd || points[next]->point.Position() + kWindowSize <= produced))
      Check(next++);
    uint64_t keep = produced > 2 * kWindowSize ? produced - 2 * kWindowSize : 0;
    if (next < points.size()) {
      const seek::SeekPoint& r = points[next]->point;
      keep = std::min<uint64_t>({keep, r.uncompressedPos, r.Position() > kWindowSize ? r.Position() - kWindowSize : 0});
    }
    if (keep > truthBase + 4 * kWindowSize) {
      truth.erase(truth.begin(), truth.begin() + static_cast<long>(keep - truthBase));
      truthBase = keep;
    }
  }

  void Flushed(const uint8_t* data, uint32_t n) override {
    truth.insert(truth.end(), data, data + n);
    produced += n;
    Advance(false);
  }
};

}  // namespace

int Verify(const Options& o) {
  Expect(o, 3, "verify FILE.omz ARCHIVE");
  seek::OmzIndex index;
  bool whole = true;
  seek::OmzFile omz;
  OpenOmzIndex(omz, o.args[1], index, whole);
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, o.args[2]);

  Table t{{"section", "member", "seekPoints", "verified", "failed", "status"}, {}};
  int status = whole ? 0 : 1;
  for (size_t i = 0; i < index.sections.size(); i++) {
    const seek::OmzSection& sec = index.sections[i];
    const archive::ArchiveEntry* m = archive::FindMember(reader, sec.memberName);
    if (!m) {
      t.Add({uint64_t{i + 1}, sec.memberName, uint64_t{sec.points.size()}, uint64_t{0}, uint64_t{sec.points.size()},
             std::string("member not in archive")});
      status = 1;
      continue;
    }
    Verifier v(omz, archive::DataOf(reader, *m));
    for (const auto& r : sec.points) v.points.push_back(&r);
    std::stable_sort(v.points.begin(), v.points.end(),
                     [](auto* a, auto* b) { return a->point.Position() < b->point.Position(); });
    seek::Run run;
    seek::ScanResult result = seek::BeginRun(run, v.member, {});
    if (result == seek::ScanResult::Done) {
      seek::Watch(run, v);
      result = seek::Decode(run, seek::CountOnly(m->uncompressedSize));
      seek::EndRun(run);
    }
    v.Advance(true);
    std::string what = v.failed ? "FAILED" : "ok";
    if (result != seek::ScanResult::Done) what += std::string(" (member: ") + seek::ResultText(result) + ")";
    if (v.failed) {
      status = 1;
      Note("section " + std::to_string(i + 1) + " (" + sec.memberName + "): " + std::to_string(v.failed) +
           " seek point(s) failed; the first: " + v.firstFailure);
    }
    t.Add({uint64_t{i + 1}, sec.memberName, uint64_t{sec.points.size()}, v.ok, v.failed, what});
  }
  Print(t, o.json);
  return status;
}

}  // namespace tools
