// omztool create ARCHIVE -o FILE.omz [--member NAME]... [--every BYTES] [--format 1|2] [-j N]
//
// The run itself is seek::CreateOmz; here are its progress line, its notes,
// its table and its summary.
#include <algorithm>

#include "tools/tool.h"

namespace tools {

namespace {

// Passes CreateOmz's callbacks to a single progress line. The line is cleared before each note, so
// notes never print over it.
class Told : public seek::CreateObserver {
 public:
  void Chosen(const std::vector<const archive::ArchiveEntry*>& members) override {
    // The progress line exists only once Chosen has run. Progress uses it without checking, so
    // CreateOmz has to call Chosen before any Progress call.
    progress_.emplace(members);
  }
  void Progress(size_t member, uint64_t done) override { progress_->Set(member, done); }
  void Note(const std::string& line) override {
    if (progress_) progress_->Clear();
    tools::Note(line);
  }
  void Clear() {
    if (progress_) progress_->Clear();
  }

 private:
  std::optional<ProgressLine> progress_;
};

}  // namespace

int Create(const Options& o) {
  Expect(o, 2, "create ARCHIVE -o FILE.omz [--member NAME]... [--every BYTES] [--format 1|2] [-j N]");
  if (o.output.empty()) Fail("create needs -o FILE.omz");
  seek::CreateRequest request{.archive = o.args[1], .omz = o.output, .members = o.members, .every = o.every,
                              .jobs = o.jobs};
  // A format of 2 selects OMZ 2 and any other nonzero value selects classic. A format of 0 keeps
  // the request's default.
  if (o.format) request.format = o.format == 2 ? seek::OmzFormat::Omz2 : seek::OmzFormat::Classic;
  Told told;
  seek::CreateReport report;
  const platform::Error e = seek::CreateOmz(request, told, report);
  // Clears the progress line before Fail or the table prints, so it is not left on screen under
  // them.
  told.Clear();
  if (e) Fail(e);

  Table t{{"member", "seekPoints", "kept", "seekInfoBytes", "result"}, {}};
  for (const seek::CreatedMember& m : report.members) t.Add({m.name, m.seekPoints, m.kept, m.seekInfoBytes, m.result});
  Print(t, o.json);
  // One line for the run, however many members had no point.
  const auto members = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " member" : " members"); };
  Note(members(report.members.size()) + " scanned, " + std::to_string(report.points) + " seek points kept, " +
       std::to_string(report.bytes) + " bytes written to " + o.output + ", " + members(report.without) +
       " without seek points");
  // The status is 0 for a clean run and 2 for one with problems. The empty-output case below
  // raises 0 to 1 but leaves a 2 unchanged.
  int status = report.Clean() ? 0 : 2;
  if (report.bytes == 0) {
    // Points found and none kept: the spacing, not the members, is why.
    const bool found = std::any_of(report.members.begin(), report.members.end(),
                                   [](const seek::CreatedMember& m) { return m.seekPoints > 0; });
    // The shift turns bytes into whole MiB and drops any remainder; 3145728 bytes shows as "3
    // MiB".
    const std::string defaultSpacing = std::to_string(seek::omz2::kDefaultSpacing >> 20) + " MiB";
    // With --every, the explanation names that spacing. Without it, the default spacing is blamed
    // only when some member had points. Otherwise there is no spacing text.
    const std::string spacing = o.every ? " --every " + std::to_string(*o.every) + " keeps"
                                : found ? " that OMZ 2's default spacing (" + defaultSpacing + ") keeps"
                                        : "";
    // With no members, the reason given is that none was scanned. When every member lacked a
    // point, it says so and, if points were found, adds a hint about spacing. In any other case it
    // points to the earlier notes.
    Note("nothing was written to " + o.output + ": " +
         (report.members.empty() ? std::string("no member to scan")
          : report.without == report.members.size()
              ? "no member had a seek point" + spacing +
                    (found ? " (--every 1 keeps every point)" : " (a member of one deflate block has none)")
              : "see the notes above"));
    if (status == 0) status = 1;
  }
  return status;
}

}  // namespace tools
