// The scan of one large member on several threads (docs/BENCHMARKS.md).
//
//   make bench && build-bench/bench/parallel_scan_bench [--mib N] [--runs R] [--archive PATH] [--keep]
//       [--small-only]
//
// 1. An archive of one member of N MiB (default 1024) of generated mixed
//    data (bench_data), made in a fresh folder, or PATH when given.
// 2. The whole process: omztool create ARCHIVE -j 1 and -j 2, R times each
//    (default 5), interleaved; wall time and peak resident memory of each
//    run; the OMZ files compared byte for byte.
// 3. In this process: the serial scan, and the scan on one thread with
//    every chunk decoded on its guess as far as it goes, which is the work
//    many threads do. Its figures per chunk feed a simulation of the scan
//    on N threads: chunks taken in turn by free threads, each decoding on
//    its guess until the chunk before hands its end over, then taking the
//    window; a chunk hands over its end no sooner than the chunk before
//    plus its own in-order time. Printed: that in-order time's share of
//    the serial scan, and the speed-up the simulation gives for 2 to 64
//    threads.
// 4. Where two threads start to gain: members of 2 to 64 MiB compressed
//    (mixed data), the serial scan against the scan on two threads, in
//    this process, best of 5 each.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "bench_data.h"
#include "seek/seek.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct ProcessRun {
  double seconds = 0;
  long peakKb = 0;
  int status = 0;
};

// Runs a program as a fresh process through cold_run, whose own small
// memory is all the program starts from (a child starts from its
// parent's peak), and reads back its wall time and peak memory.
ProcessRun Spawn(const std::string& coldRun, const std::string& report, const std::vector<std::string>& args) {
  std::vector<std::string> all = {coldRun, "/dev/null"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  ProcessRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  double cpu = 0;
  FILE* f = std::fopen(report.c_str(), "r");
  if (!f || std::fscanf(f, "%lf %ld %lf", &run.seconds, &run.peakKb, &cpu) != 3) run.status = 1;
  if (f) std::fclose(f);
  return run;
}

// Whether two files hold the same bytes, read a piece at a time.
bool SameFiles(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> pa(1 << 20), pb(1 << 20);
  if (!fa || !fb) return false;
  for (;;) {
    fa.read(pa.data(), static_cast<std::streamsize>(pa.size()));
    fb.read(pb.data(), static_cast<std::streamsize>(pb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (std::memcmp(pa.data(), pb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The scan on `threads` threads, chunks taking the time they took on one
// thread when each was decoded on its guess to the end.
double Simulate(const std::vector<seek::ChunkFigures>& chunks, unsigned threads) {
  std::vector<double> freeAt(threads, 0);
  double handedOver = 0;  // when the chunk before handed its end over
  double end = 0;
  for (const seek::ChunkFigures& c : chunks) {
    auto thread = std::min_element(freeAt.begin(), freeAt.end());
    const double start = *thread;
    const double guessing = std::max(0.0, c.seconds - c.catchUpSeconds);
    // It takes the window once its guess is decoded and the window is there.
    const double takes = std::max(start + guessing, handedOver);
    handedOver = takes + c.inOrderSeconds;
    *thread = takes + c.catchUpSeconds;
    end = std::max(end, *thread);
  }
  return end;
}

// The serial scan against the scan on two threads, on members of growing
// size, in this process.
void SmallMembers(const std::string& folder) {
  std::printf("\nsmall members, in process (best of 5)\n");
  std::printf("  %10s %12s %10s %10s %8s\n", "MiB", "compressed", "serial", "2 threads", "ratio");
  for (uint64_t mib : {8, 16, 32, 64, 128, 256}) {
    const bench::Member m = bench::MakeMember(folder + "/small", bench::Kind::Mixed, mib << 20);
    platform::File f;
    platform::Open(f, m.path, platform::Access::ReadOnly);
    const seek::MemberData data{&f, 0, m.compressedSize, 8};
    double t[2] = {1e9, 1e9};
    for (int r = 0; r < 5; r++) {
      for (int j = 0; j < 2; j++) {
        seek::Scanner s;
        const Clock::time_point t0 = Clock::now();
        if (j == 0)
          seek::ScanMember(s, {.member = data, .output = seek::CountOnly(m.uncompressedSize), .scanFileName = folder + "/scan"});
        else
          seek::ScanMemberParallel(s, {.member = data, .declaredSize = m.uncompressedSize, .scanFileName = folder + "/scan", .threads = 2});
        t[j] = std::min(t[j], Since(t0));
        platform::TryDelete(folder + "/scan");
      }
    }
    std::printf("  %10llu %12llu %9.1fms %9.1fms %7.2fx\n", static_cast<unsigned long long>(mib),
                static_cast<unsigned long long>(m.compressedSize), 1e3 * t[0], 1e3 * t[1], t[0] / t[1]);
    std::filesystem::remove(m.path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  int runs = 5;
  std::string archivePath;
  bool keep = false;
  bool smallOnly = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--archive" && i + 1 < argc) archivePath = argv[++i];
    else if (a == "--keep") keep = true;
    else if (a == "--small-only") smallOnly = true;
    else {
      std::fprintf(stderr, "usage: parallel_scan_bench [--mib N] [--runs R] [--archive PATH] [--keep] [--small-only]\n");
      return 2;
    }
  }
  const std::string folder = bench::BenchFolder();
  const std::filesystem::path benchDir = std::filesystem::path(argv[0]).parent_path();
  const std::string omztool = (benchDir.parent_path() / "src/tools/omztool").string();
  const std::string coldRun = (benchDir / "cold_run").string();
  if (smallOnly) {
    SmallMembers(folder);
    if (!keep) std::filesystem::remove_all(folder);
    return 0;
  }
  if (archivePath.empty()) {
    archivePath = folder + "/member.zip";
    std::printf("making %llu MiB of mixed data...\n", static_cast<unsigned long long>(mib));
    const bench::Member m = bench::MakeMember(folder + "/member.deflate", bench::Kind::Mixed, mib << 20);
    bench::WriteZip(m, archivePath, "member.bin");
    std::filesystem::remove(m.path);
  }

  // Whole process.
  std::vector<double> seconds[2];
  long peakKb[2] = {};
  for (int r = 0; r < runs; r++) {
    for (int j = 0; j < 2; j++) {
      const std::string out = folder + "/j" + std::to_string(j + 1) + ".omz";
      std::filesystem::remove(out);
      const ProcessRun run = Spawn(coldRun, folder + "/report",
                                   {omztool, "create", archivePath, "-o", out, "-j", std::to_string(j + 1)});
      if (run.status != 0) {
        std::fprintf(stderr, "omztool create failed\n");
        return 1;
      }
      seconds[j].push_back(run.seconds);
      peakKb[j] = std::max(peakKb[j], run.peakKb);
    }
  }
  const bool same = SameFiles(folder + "/j1.omz", folder + "/j2.omz");
  const auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  std::printf("\nomztool create, whole process, %d runs each\n", runs);
  for (int j = 0; j < 2; j++)
    std::printf("  -j %d  median %.3f s  best %.3f s  peak RSS %.1f MB\n", j + 1, Median(seconds[j]), best(seconds[j]),
                static_cast<double>(peakKb[j]) / 1024.0);
  std::printf("  speed-up of -j 2: %.2fx (medians), %.2fx (best)\n", Median(seconds[0]) / Median(seconds[1]),
              best(seconds[0]) / best(seconds[1]));
  std::printf("  OMZ files byte for byte: %s (%llu bytes)\n", same ? "the same" : "DIFFERENT",
              static_cast<unsigned long long>(std::filesystem::file_size(folder + "/j1.omz")));

  // In this process: the serial scan, then every chunk on its guess.
  archive::ArchiveReader reader;
  if (archive::OpenZip(reader, archivePath)) return 1;
  const archive::ArchiveEntry& m = reader.members.at(0);
  const seek::MemberData data = archive::DataOf(reader, m);
  double serial = 1e9;
  for (int r = 0; r < 3; r++) {
    seek::Scanner s;
    const Clock::time_point t0 = Clock::now();
    seek::ScanMember(s, {.member = data, .output = seek::CountOnly(m.uncompressedSize), .scanFileName = folder + "/scan"});
    serial = std::min(serial, Since(t0));
    platform::TryDelete(folder + "/scan");
  }
  seek::ParallelScanStats stats;
  double guessedAll = 1e9;
  for (int r = 0; r < 3; r++) {
    seek::Scanner s;
    seek::ParallelScanStats these;
    const Clock::time_point t0 = Clock::now();
    seek::ScanMemberParallel(s, {.member = data,
                                 .declaredSize = m.uncompressedSize,
                                 .scanFileName = folder + "/scan",
                                 .threads = 1,
                                 .soloOutput = UINT64_MAX,
                                 .stats = &these});
    const double t = Since(t0);
    if (t < guessedAll) {
      guessedAll = t;
      stats = std::move(these);
    }
    platform::TryDelete(folder + "/scan");
  }
  double inOrder = 0;
  size_t wrong = 0;
  for (const seek::ChunkFigures& c : stats.chunks) {
    inOrder += c.inOrderSeconds;
    wrong += c.wrongGuess;
  }
  std::printf("\nin process (best of 3)\n");
  std::printf("  serial scan                          %.3f s\n", serial);
  std::printf("  every chunk on its guess, one thread %.3f s (%.0f%% more work), %zu chunks, %zu wrong guesses\n",
              guessedAll, 100 * (guessedAll / serial - 1), stats.chunks.size(), wrong);
  std::printf("  in-order time %.3f s: %.1f%% of the serial scan\n", inOrder, 100 * inOrder / serial);
  std::printf("\nsimulated scan on N threads (chunks as measured above)\n");
  for (unsigned n : {2u, 4u, 8u, 16u, 32u, 64u})
    std::printf("  %2u threads: %.3f s, speed-up %.1fx over the serial scan\n", n, Simulate(stats.chunks, n),
                serial / Simulate(stats.chunks, n));
  SmallMembers(folder);
  if (!keep) std::filesystem::remove_all(folder);
  else std::printf("\nkept %s\n", folder.c_str());
  return same ? 0 : 1;
}
