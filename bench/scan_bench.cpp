// Scan throughput with seek recording on, beside zlib's inflate and
// libdeflate's whole-buffer decode of the same member in the same run. The
// figures to watch are the time ratios scan / zlib and scan / libdeflate per
// kind of member, printed at the end; below 1.0 the scan is the faster.
// Then random access through an OMZ file against decoding from the start.
//
//   make bench && build-bench/bench/scan_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <zlib.h>
#ifdef SEEKOPT_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "bench_data.h"
#include "seek/seek.h"
#include "seek/seek.h"
#include "seek/seek.h"

namespace {

constexpr uint64_t kMemberSize = 48ull << 20;

struct Fixture {
  std::string folder = bench::BenchFolder();
  std::map<bench::Kind, bench::Member> members;
  std::map<bench::Kind, std::vector<uint8_t>> compressed;

  const bench::Member& Get(bench::Kind k) {
    auto it = members.find(k);
    if (it != members.end()) return it->second;
    bench::Member m = bench::MakeMember(folder + "/" + bench::KindName(k), k, kMemberSize);
    std::ifstream f(m.path, std::ios::binary);
    compressed[k].assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return members[k] = m;
  }
  ~Fixture() { std::filesystem::remove_all(folder); }
};

Fixture& Data() {
  static Fixture f;
  return f;
}

void SetCounters(benchmark::State& state, const bench::Member& m) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.uncompressedSize));
  state.counters["ratio"] = static_cast<double>(m.uncompressedSize) / static_cast<double>(m.compressedSize);
}

// zlib at its fastest: the whole member in memory, one output buffer.
void BM_ZlibInflate(benchmark::State& state) {
  const auto kind = static_cast<bench::Kind>(state.range(0));
  const bench::Member& m = Data().Get(kind);
  const std::vector<uint8_t>& in = Data().compressed[kind];
  std::vector<uint8_t> out(m.uncompressedSize);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib failed");
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, m);
}

#ifdef SEEKOPT_HAVE_LIBDEFLATE
// libdeflate at its fastest: the whole member in memory, one output buffer.
void BM_LibdeflateInflate(benchmark::State& state) {
  const auto kind = static_cast<bench::Kind>(state.range(0));
  const bench::Member& m = Data().Get(kind);
  const std::vector<uint8_t>& in = Data().compressed[kind];
  std::vector<uint8_t> out(m.uncompressedSize);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    size_t got = 0;
    if (libdeflate_deflate_decompress(d, in.data(), in.size(), out.data(), out.size(), &got) != LIBDEFLATE_SUCCESS ||
        got != out.size())
      state.SkipWithError("libdeflate failed");
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
  SetCounters(state, m);
}
#endif

// The scan as the program runs it: member read from its file, every block
// boundary recorded with its seek info into the scan file, then loaded back;
// every byte checked against the member's CRC-32 and size.
void BM_Scan(benchmark::State& state) {
  const auto kind = static_cast<bench::Kind>(state.range(0));
  const bench::Member& m = Data().Get(kind);
  platform::File file;
  platform::Open(file, m.path, platform::Access::ReadOnly);
  seek::Scanner s;
  const seek::ScanRequest request{.member = {&file, 0, m.compressedSize, 8, m.uncompressedSize, m.crc, true},
                                  .output = seek::CountOnly(static_cast<uint32_t>(m.uncompressedSize)),
                                  .scanFileName = Data().folder + "/scan"};
  size_t points = 0;
  uint64_t infoBytes = 0;
  for (auto _ : state) {
    if (seek::ScanMember(s, request) != seek::ScanResult::Done) state.SkipWithError("scan failed");
    std::vector<seek::SeekPointItem> items;
    seek::LoadSeekPoints(s.recorder, items);
    points = items.size();
    infoBytes = 0;
    for (const auto& it : items) infoBytes += it.point.seekInfoSize;
  }
  SetCounters(state, m);
  state.counters["seek_points"] = static_cast<double>(points);
  state.counters["avg_seek_info"] = points ? static_cast<double>(infoBytes) / static_cast<double>(points) : 0;
}

// The engine alone, recording off: what recording costs.
void BM_Decode(benchmark::State& state) {
  const auto kind = static_cast<bench::Kind>(state.range(0));
  const bench::Member& m = Data().Get(kind);
  platform::File file;
  platform::Open(file, m.path, platform::Access::ReadOnly);
  seek::Scanner s;
  const seek::ScanRequest request{.member = {&file, 0, static_cast<uint32_t>(m.compressedSize), 8},
                                  .output = seek::CountOnly(static_cast<uint32_t>(m.uncompressedSize))};
  for (auto _ : state) {
    if (seek::ScanMember(s, request) != seek::ScanResult::Done) state.SkipWithError("decode failed");
  }
  SetCounters(state, m);
}

// Random access: 64 KiB at the end of a 60 MB member, decoded from the
// member's start, or resumed at the nearest of seek points kept 1 MiB apart
// (written to an OMZ file and read back, as a reader of OMZ files would).
constexpr uint64_t kRandomMemberSize = 60'000'000;
constexpr uint32_t kRangeLength = 64 * 1024;
constexpr uint64_t kSpacing = 1 << 20;

struct RandomAccess {
  bench::Member member;
  std::string omzPath;
  std::vector<seek::SeekPointItem> records;
};

const RandomAccess& RandomAccessData() {
  static RandomAccess r = [] {
    RandomAccess ra;
    ra.member = bench::MakeMember(Data().folder + "/random", bench::Kind::Mixed, kRandomMemberSize);
    platform::File file;
    platform::Open(file, ra.member.path, platform::Access::ReadOnly);
    seek::Scanner s;
    seek::ScanMember(s, {.member = {&file, 0, static_cast<uint32_t>(ra.member.compressedSize), 8},
                         .output = seek::CountOnly(static_cast<uint32_t>(ra.member.uncompressedSize)),
                         .scanFileName = Data().folder + "/scan"});
    std::vector<seek::SeekPointItem> items;
    seek::LoadSeekPoints(s.recorder, items);
    uint64_t last = 0;
    for (auto& it : items) {
      const uint64_t pos = it.point.Position();
      it.marked = pos >= last + kSpacing;
      if (it.marked) last = pos;
    }
    ra.omzPath = Data().folder + "/random.omz";
    seek::WriteOmzSection(ra.omzPath, "random", s.recorder.scanFile, items);
    seek::OmzFile omz;
    seek::OpenOmzFile(omz, ra.omzPath);
    seek::OmzIndex index;
    seek::ReadOmzIndex(omz, index);
    ra.records = index.sections.at(0).points;
    return ra;
  }();
  return r;
}

void BM_RandomAccess(benchmark::State& state) {
  const bool fromSeekPoint = state.range(0) != 0;
  const RandomAccess& ra = RandomAccessData();
  const uint64_t offset = ra.member.uncompressedSize - kRangeLength;
  seek::StartPoint start;
  std::vector<uint8_t> info;
  if (fromSeekPoint) {
    const seek::SeekPointItem* nearest = nullptr;
    for (const auto& e : ra.records)
      if (e.point.Position() <= offset) nearest = &e;
    seek::OmzFile omz;
    seek::OpenOmzFile(omz, ra.omzPath);
    seek::ReadSeekInfo(omz, *nearest, info);
    start = {nearest->point, info};
  }
  platform::File file;
  platform::Open(file, ra.member.path, platform::Access::ReadOnly);
  std::vector<uint8_t> out(kRangeLength);
  seek::Run s;
  const seek::MemberData member{&file, 0, static_cast<uint32_t>(ra.member.compressedSize), 8};
  for (auto _ : state) {
    uint64_t copied = 0;
    seek::ResumeAt(s, member, start, offset, out, copied);
    if (copied != kRangeLength) state.SkipWithError("short read");
  }
  state.counters["seek_points"] = static_cast<double>(ra.records.size());
}

// Prints as usual and keeps each run's CPU time per iteration (the median
// when repeated; CPU time moves least on a shared machine) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Iteration || median) {
        std::string name = r.run_name.function_name;
        if (!median && times.count(name)) continue;  // repetitions: the median replaces the first
        times[name] = r.GetAdjustedCPUTime();
      }
    }
  }
};

void PrintRatios(const RatioReporter& rep) {
  std::printf("\n%-8s %14s %14s\n", "member", "scan / zlib", "scan / libdeflate");
  for (auto k : {bench::Kind::Text, bench::Kind::Binary, bench::Kind::Mixed, bench::Kind::Runs}) {
    const std::string name = bench::KindName(k);
    auto at = [&](const std::string& what) {
      auto it = rep.times.find(what + name);
      return it == rep.times.end() ? 0.0 : it->second;
    };
    const double scan = at("scan/"), zlib = at("zlib_inflate/"), ld = at("libdeflate/");
    if (scan == 0) continue;
    std::printf("%-8s %14.2f", name.c_str(), zlib > 0 ? scan / zlib : 0.0);
    if (ld > 0)
      std::printf(" %14.2f\n", scan / ld);
    else
      std::printf(" %14s\n", "-");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (auto k : {bench::Kind::Text, bench::Kind::Binary, bench::Kind::Mixed, bench::Kind::Runs}) {
    const std::string name = bench::KindName(k);
    const auto arg = static_cast<int64_t>(k);
    using Fn = void (*)(benchmark::State&);
    const std::vector<std::pair<std::string, Fn>> runs = {
        {"zlib_inflate/", BM_ZlibInflate},
#ifdef SEEKOPT_HAVE_LIBDEFLATE
        {"libdeflate/", BM_LibdeflateInflate},
#endif
        {"scan/", BM_Scan},
        {"decode_only/", BM_Decode}};
    for (const auto& [what, fn] : runs)
      benchmark::RegisterBenchmark((what + name).c_str(), fn)->Arg(arg)->Unit(benchmark::kMillisecond)->MinTime(1.0);
  }
  benchmark::RegisterBenchmark("random_access_64KiB/from_member_start", BM_RandomAccess)
      ->Arg(0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("random_access_64KiB/from_seek_point", BM_RandomAccess)
      ->Arg(1)
      ->Unit(benchmark::kMillisecond);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
}
