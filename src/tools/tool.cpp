#include "tools/tool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/dirs.h"
#include "platform/process.h"
#include "platform/text.h"

namespace tools {

void Fail(const std::string& message) { throw Failure{message}; }
void Fail(const platform::Error& error) { throw Failure{error.message}; }

void Note(const std::string& line) { platform::WriteStderr("omztool: " + platform::Printable(line) + "\n"); }

uint64_t ParseNumber(const std::string& text, const char* what) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    Fail(std::string("not a number for ") + what + ": " + text);
  if (text.size() > 19) Fail(std::string("too large for ") + what + ": " + text);
  return std::stoull(text);
}

void Expect(const Options& o, size_t count, const char* usage) {
  if (o.args.size() != count) Fail(std::string("usage: omztool ") + usage);
}

void Print(const Table& t, bool json) { platform::WriteStdout(t.Render(json)); }

void OpenArchiveOrFail(archive::ArchiveReader& reader, const std::string& path) {
  if (platform::Error e = archive::OpenZip(reader, path)) Fail(e);
}

const archive::ArchiveEntry& FindMemberOrFail(const archive::ArchiveReader& reader, const std::string& name) {
  if (const archive::ArchiveEntry* m = archive::FindMember(reader, name)) return *m;
  Fail(reader.ArchiveFile.name + ": no member named " + name);
}

std::vector<std::string> OmzFilesOf(const Options& o, const std::string& archive, bool& byDefault) {
  byDefault = o.omzFiles.empty();
  if (!byDefault) return o.omzFiles;
  const std::string own = seek::DefaultOmzName(archive);
  if (platform::KindOfPath(own) == platform::PathKind::Missing) return {};
  return {own};
}

void OpenOmzFilesOrFail(const std::vector<std::string>& names, bool byDefault, std::vector<seek::OmzFile>& files) {
  files.resize(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    if (platform::Error e = seek::OpenOmzFile(files[i], names[i]))
      Fail(e.message + (byDefault ? " (taken as the archive's OMZ file; name another with --omz)" : ""));
  }
}

void TellOmzAndArchive(const std::string& a, const std::string& b, const char* usage, std::string& omz,
                       std::string& archive) {
  const bool second = !seek::IsOmzFile(a) && seek::IsOmzFile(b);
  omz = second ? b : a;
  archive = second ? a : b;
  Note(std::string(second ? "an OMZ file after the archive" : "the OMZ file before the archive") +
       " is an old order, still taken for a while; now: omztool " + usage);
}

unsigned CoreCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

ProgressLine::ProgressLine(const std::vector<const archive::ArchiveEntry*>& members)
    : done_(members.size()), terminal_(platform::IsTerminal(2)) {
  what_ = members.size() == 1 ? platform::Printable(members[0]->name) : std::to_string(members.size()) + " members";
  for (size_t i = 0; i < members.size(); i++) {
    slots_.push_back({this, i});
    total_ += members[i]->compressedSize;
  }
}

ProgressLine::~ProgressLine() { Clear(); }

seek::ProgressHook ProgressLine::Hook(size_t i) {
  return terminal_ ? seek::ProgressHook{Report, &slots_[i]} : seek::ProgressHook{};
}

void ProgressLine::Report(void* context, uint64_t compressedDone) {
  const Slot& slot = *static_cast<Slot*>(context);
  slot.line->Set(slot.member, compressedDone);
}

void ProgressLine::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shown_) platform::WriteStderr("\r\033[K");
  shown_ = false;
}

void ProgressLine::Set(size_t i, uint64_t compressedDone) {
  std::lock_guard<std::mutex> lock(mutex_);
  done_[i] = compressedDone;
  if (!terminal_) return;
  using namespace std::chrono;
  const double seconds = duration<double>(steady_clock::now() - start_).count();
  if (seconds < 0.5) return;
  uint64_t sum = 0;
  for (uint64_t d : done_) sum += d;
  const unsigned pct = total_ ? static_cast<unsigned>(std::min<uint64_t>(100, sum * 100 / total_)) : 100;
  // Rate in compressed bytes: the only size known before the end.
  const double rate = static_cast<double>(sum) / seconds;
  const double left = rate > 0 && total_ > sum ? static_cast<double>(total_ - sum) / rate : 0;
  char line[64];
  std::snprintf(line, sizeof line, "  %u%%  %.1f MB/s  %d:%02d left", pct, rate / 1e6, static_cast<int>(left) / 60,
                static_cast<int>(left) % 60);
  platform::WriteStderr("\romztool: scanning " + what_ + line + "\033[K");
  shown_ = true;
}

seek::ScanResult ScanOne(const archive::ArchiveReader& reader, const archive::ArchiveEntry& m, seek::WorkFolder& work,
                         seek::Scanner& s, seek::SeekPointReader& points, seek::ProgressHook progress,
                         seek::SeekInfoKind kind, seek::RunObserver* observer) {
  std::string scanFile;
  if (platform::Error e = work.ScanFile(scanFile)) Fail(e);
  seek::ScanResult result;
  if (platform::Error e = seek::ScanArchiveMember(reader, m, scanFile, s, points, result, progress, kind, observer))
    Fail(e);
  return result;
}

void OpenOmzIndex(seek::OmzFile& f, const std::string& path, seek::OmzIndex& index, bool& whole) {
  if (platform::Error e = seek::OpenOmzFile(f, path)) Fail(e);
  if (platform::Error e = seek::ReadOmzIndex(f, index)) Fail(e);
  whole = index.Whole();
  if (!whole) Note(path + ": damaged OMZ file: " + seek::OmzDamageText(index));
}

}  // namespace tools
