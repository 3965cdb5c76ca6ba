// Peak resident memory of a scan with recording on, of writing every seek
// point to an OMZ file (streamed from the scan file, as omztool create
// does), and of loading the seek-point list (as the seek-point screen
// does), for a member this program makes first.
//
//   make bench && build-bench/bench/scan_memory [SIZE] [KIND] [--zip PATH]
//
// KIND runs|mixed|text|binary: SIZE GiB of generated data (default 1).
// KIND tiny-blocks: SIZE blocks of one byte each (default 100000).
// KIND empty-blocks: SIZE blocks that decode to nothing, all their seek
// points at one offset, each waiting for its seek info (default 10000000).
// With --zip PATH the member is only written, as a one-member ZIP archive,
// for measuring omztool itself (/usr/bin/time -v omztool create PATH -o ...).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.h"
#include "seek/seek.h"
#include "seek/seek.h"
#include "seek/seek.h"

namespace {

double PeakMb() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_maxrss) / 1024.0;
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::string zipPath;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--zip") == 0 && i + 1 < argc)
      zipPath = argv[++i];
    else
      args.push_back(argv[i]);
  }
  const std::string kindName = args.size() > 1 ? args[1] : "runs";
  const bool blocks = kindName == "tiny-blocks" || kindName == "empty-blocks";
  const uint64_t count = args.empty() ? 0 : std::strtoull(args[0].c_str(), nullptr, 10);

  const std::string folder = bench::BenchFolder();
  bench::Member m;
  if (blocks) {
    const bool tiny = kindName == "tiny-blocks";
    m = bench::MakeBlocksMember(folder + "/member", count ? count : tiny ? 100000 : 10000000, tiny ? 1 : 0);
  } else {
    bench::Kind kind = bench::Kind::Runs;
    for (auto k : {bench::Kind::Text, bench::Kind::Binary, bench::Kind::Mixed, bench::Kind::Runs})
      if (kindName == bench::KindName(k)) kind = k;
    const uint64_t size = (count ? count : 1) << 30;
    if (size > 0xFFFFFFFFull) {
      std::fprintf(stderr, "size must be 1 to 3 GiB (a member's size has 32 bits)\n");
      return 1;
    }
    m = bench::MakeMember(folder + "/member", kind, size, 1);
  }
  if (m.compressedSize > 0xFFFFFFFFull) {
    std::fprintf(stderr, "the member's compressed size passes 32 bits\n");
    return 1;
  }
  if (!zipPath.empty()) {
    bench::WriteZip(m, zipPath, "member-" + kindName);
    std::printf("%s: one member of %llu bytes, compressed %llu bytes\n", zipPath.c_str(),
                static_cast<unsigned long long>(m.uncompressedSize), static_cast<unsigned long long>(m.compressedSize));
    std::filesystem::remove_all(folder);
    return 0;
  }
  const double before = PeakMb();

  platform::File file;
  platform::Open(file, m.path, platform::Access::ReadOnly);
  seek::Scanner s;
  auto t0 = std::chrono::steady_clock::now();
  const seek::ScanResult result = seek::ScanMember(s, {.member = {&file, 0, static_cast<uint32_t>(m.compressedSize), 8},
                                                   .output = seek::CountOnly(static_cast<uint32_t>(m.uncompressedSize)),
                                                   .scanFileName = folder + "/scan"});
  const double scanSeconds = Since(t0);
  const double afterScan = PeakMb();

  // Every point into an OMZ file, one at a time from the scan file.
  t0 = std::chrono::steady_clock::now();
  seek::SeekPointReader reader;
  seek::OpenSeekPoints(s.recorder, reader);
  seek::OmzAppend append;
  platform::Error err = seek::BeginOmzSection(append, folder + "/member.omz", "member");
  uint64_t points = 0, infoBytes = 0;
  seek::SeekPointItem item;
  while (!err && seek::NextSeekPoint(reader, item)) {
    err = seek::AddOmzRecord(append, item, s.recorder.scanFile);
    points++;
    infoBytes += item.point.seekInfoSize;
  }
  if (!err) err = seek::CommitOmzSection(append);
  const double writeSeconds = Since(t0);
  const uint64_t omzSize = err ? 0 : std::filesystem::file_size(folder + "/member.omz");
  std::filesystem::remove(folder + "/member.omz");
  const double afterWrite = PeakMb();

  // The list the seek-point screen shows.
  std::vector<seek::SeekPointItem> items;
  seek::SeekPointReader again;
  again.file = &s.recorder.scanFile;
  again.end = reader.end;
  while (seek::NextSeekPoint(again, item)) items.push_back(item);
  const double afterList = PeakMb();

  std::printf("member: %s, %llu bytes, compressed %llu bytes\n", kindName.c_str(),
              static_cast<unsigned long long>(m.uncompressedSize), static_cast<unsigned long long>(m.compressedSize));
  std::printf("scan: result %d, %llu seek points (%.1f MB of seek info), %.2f s\n", seek::Code(result),
              static_cast<unsigned long long>(points), static_cast<double>(infoBytes) / 1e6, scanSeconds);
  std::printf("OMZ section with every point: %s, %.1f MB, %.2f s\n", err ? err.message.c_str() : "written",
              static_cast<double>(omzSize) / 1e6, writeSeconds);
  std::printf("peak resident memory: %.1f MB before, %.1f MB after the scan, %.1f MB after writing the section, "
              "%.1f MB with the list of %zu points loaded\n",
              before, afterScan, afterWrite, afterList, items.size());
  std::filesystem::remove_all(folder);
  return result == seek::ScanResult::Done && !err ? 0 : 1;
}
