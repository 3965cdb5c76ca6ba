// omztool verify FILE.omz ARCHIVE: every seek point resumed with nothing but
// its seek info must give what a decode from the member's start gives.
#include <algorithm>

#include "platform/process.h"
#include "tools/tool.h"

namespace tools {

namespace {

using inflater::kWindowMask;
using inflater::kWindowSize;

// Decodes a member from its start and checks each record as soon as the
// truth around it is known: resuming there must give the same 32768 bytes
// after the point (beyond that the window holds nothing from before it).
struct Verifier {
  const platform::File& omz;
  seek::MemberData member;
  seek::Scanner resumer = {};
  std::vector<const seek::OmzEntry*> records = {};  // by position
  size_t next = 0;
  std::vector<uint8_t> truth = {};  // output from truthBase on
  uint64_t truthBase = 0;
  uint64_t produced = 0;
  uint64_t ok = 0, failed = 0;
  std::string firstFailure = {};  // where the first failed point fails, in words

  bool Known(uint64_t abs) const { return abs >= truthBase && abs < truthBase + truth.size(); }

  void Failed(size_t index, const seek::SeekRecord& r, const std::string& why) {
    if (failed++ == 0)
      firstFailure = "seek point " + std::to_string(index + 1) + " (compressedPos " + std::to_string(r.compressedPos) +
                     ", offset " + std::to_string(r.Position()) + "): " + why;
  }

  void Check(size_t index) {
    const seek::OmzEntry& e = *records[index];
    const seek::SeekRecord& r = e.record;
    const uint64_t point = r.Position();
    const uint64_t end = std::min<uint64_t>(point + kWindowSize, produced);
    if (point > produced) return Failed(index, r, "beyond the member's decoded end at " + std::to_string(produced));
    if (r.uncompressedPos < truthBase) return Failed(index, r, "not in stream order");
    std::vector<uint8_t> info;
    if (std::string err = seek::ReadSeekInfo(omz, e, info); !err.empty()) return Failed(index, r, err);

    // The window as it stood at the point, every byte the truth knows changed.
    std::vector<uint8_t> wrong(kWindowSize);
    const uint64_t p = point & kWindowMask;
    for (uint64_t w = 0; w < kWindowSize; w++) {
      const int64_t abs = static_cast<int64_t>(point - p + w) - (w < p ? 0 : int64_t{kWindowSize});
      const bool known = abs >= 0 && Known(static_cast<uint64_t>(abs));
      wrong[w] =
          static_cast<uint8_t>(~(known ? truth[static_cast<size_t>(static_cast<uint64_t>(abs) - truthBase)] : 0));
    }
    std::vector<uint8_t> got(end - r.uncompressedPos);
    uint64_t copied = 0;
    const seek::Result result =
        seek::ResumeAt(resumer, member, {r, info, wrong.data()}, r.uncompressedPos, got, copied);
    if (result != seek::Result::Done) return Failed(index, r, seek::ResultText(result));
    if (copied != got.size())
      return Failed(index, r, "the resumed member ends at " + std::to_string(r.uncompressedPos + copied));
    const auto from = truth.begin() + static_cast<long>(r.uncompressedPos - truthBase);
    const auto diff = std::mismatch(got.begin(), got.end(), from);
    if (diff.first != got.end())
      return Failed(index, r,
                    "first difference at offset " + std::to_string(r.uncompressedPos + (diff.first - got.begin())));
    ok++;
  }

  // Checks what the truth so far allows, then forgets what no record needs.
  void Advance(bool atEnd) {
    while (next < records.size() && (atEnd || records[next]->record.Position() + kWindowSize <= produced))
      Check(next++);
    uint64_t keep = produced > 2 * kWindowSize ? produced - 2 * kWindowSize : 0;
    if (next < records.size()) {
      const seek::SeekRecord& r = records[next]->record;
      keep = std::min<uint64_t>({keep, r.uncompressedPos, r.Position() > kWindowSize ? r.Position() - kWindowSize : 0});
    }
    if (keep > truthBase + 4 * kWindowSize) {
      truth.erase(truth.begin(), truth.begin() + static_cast<long>(keep - truthBase));
      truthBase = keep;
    }
  }

  static void OnOutput(void* context, const uint8_t* data, uint32_t n) {
    auto& v = *static_cast<Verifier*>(context);
    v.truth.insert(v.truth.end(), data, data + n);
    v.produced += n;
    v.Advance(false);
  }
};

}  // namespace

int Verify(const Options& o) {
  Expect(o, 3, "verify FILE.omz ARCHIVE");
  seek::OmzIndex index;
  bool whole = true;
  platform::File omz = OpenOmzIndex(o.args[1], index, whole);
  archive::ArchiveReader reader;
  OpenArchiveOrFail(reader, o.args[2]);

  Table t{{"section", "member", "seekPoints", "verified", "failed", "status"}, {}};
  int status = whole ? 0 : 1;
  for (size_t i = 0; i < index.sections.size(); i++) {
    const seek::OmzSection& sec = index.sections[i];
    const archive::ArchiveEntry* m = FindMemberOrNull(reader, sec.memberName);
    if (!m) {
      t.Add({uint64_t{i + 1}, sec.memberName, uint64_t{sec.records.size()}, uint64_t{0}, uint64_t{sec.records.size()},
             std::string("member not in archive")});
      status = 1;
      continue;
    }
    Verifier v{omz, DataOf(reader, *m)};
    for (const auto& r : sec.records) v.records.push_back(&r);
    std::stable_sort(v.records.begin(), v.records.end(),
                     [](auto* a, auto* b) { return a->record.Position() < b->record.Position(); });
    seek::Scanner s;
    const seek::Result result = seek::ScanMember(
        s, {.member = v.member, .output = seek::Output::Observe(m->uncompressedSize, Verifier::OnOutput, &v)});
    v.Advance(true);
    std::string what = v.failed ? "FAILED" : "ok";
    if (result != seek::Result::Done) what += std::string(" (member: ") + seek::ResultText(result) + ")";
    if (v.failed) {
      status = 1;
      Note("section " + std::to_string(i + 1) + " (" + sec.memberName + "): " + std::to_string(v.failed) +
           " seek point(s) failed; the first: " + v.firstFailure);
    }
    t.Add({uint64_t{i + 1}, sec.memberName, uint64_t{sec.records.size()}, v.ok, v.failed, what});
  }
  Print(t, o.json);
  return status;
}

}  // namespace tools
