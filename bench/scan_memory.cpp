// Peak resident memory of a scan with recording on, for a member of 1 GiB
// or more that this program makes first (a megabyte at a time).
//
//   make bench && build-bench/bench/scan_memory [GiB] [runs|mixed|text|binary]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.h"
#include "seek/omz.h"
#include "seek/scan.h"
#include "seek/seek_points.h"

int main(int argc, char** argv) {
  const uint64_t gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
  const std::string kindName = argc > 2 ? argv[2] : "runs";
  bench::Kind kind = bench::Kind::Runs;
  for (auto k : {bench::Kind::Text, bench::Kind::Binary, bench::Kind::Mixed, bench::Kind::Runs})
    if (kindName == bench::KindName(k)) kind = k;
  const uint64_t size = gib << 30;
  if (size == 0 || size > 0xFFFFFFFFull) {
    std::fprintf(stderr, "size must be 1 to 3 GiB (a member's size has 32 bits)\n");
    return 1;
  }

  const std::string folder = bench::BenchFolder();
  const bench::Member m = bench::MakeMember(folder + "/member", kind, size, 1);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);

  platform::File file;
  platform::Open(file, m.path, platform::Access::ReadOnly);
  seek::Scanner s;
  const auto t0 = std::chrono::steady_clock::now();
  const seek::Result result = seek::ScanMember(s, {.member = {&file, 0, static_cast<uint32_t>(m.compressedSize), 8},
                                                   .output = seek::Output::Count(static_cast<uint32_t>(size)),
                                                   .scanFileName = folder + "/scan"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  std::vector<seek::SeekPointItem> items;
  seek::LoadSeekPoints(s, items);
  rusage loaded{};
  getrusage(RUSAGE_SELF, &loaded);

  std::printf("member: %s, %llu bytes, compressed %llu bytes\n", kindName.c_str(),
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(m.compressedSize));
  std::printf("scan: result %d, %zu seek points, %.2f s (%.0f MB/s)\n", seek::Code(result), items.size(), seconds,
              static_cast<double>(size) / seconds / 1e6);
  std::printf("peak resident memory: %.1f MB after the scan, %.1f MB with its seek points loaded (%.1f MB before)\n",
              after.ru_maxrss / 1024.0, loaded.ru_maxrss / 1024.0, before.ru_maxrss / 1024.0);
  std::filesystem::remove_all(folder);
  return result == seek::Result::Done ? 0 : 1;
}
