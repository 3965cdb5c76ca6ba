// Makes a ZIP archive of one deflated member of generated data, for the
// benchmarks that run whole programs (reader_bench.py).
//
//   build-bench/bench/make_zip OUT.zip MEMBER MEGABYTES [text|binary|mixed|runs] [LEVEL]
//
// Members of 4 GiB or more get ZIP64 fields.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_data.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: make_zip OUT.zip MEMBER MEGABYTES [text|binary|mixed|runs] [LEVEL]\n");
    return 2;
  }
  const std::string out = argv[1], name = argv[2];
  const uint64_t size = std::strtoull(argv[3], nullptr, 10) << 20;
  bench::Kind kind = bench::Kind::Mixed;
  for (auto k : {bench::Kind::Text, bench::Kind::Binary, bench::Kind::Mixed, bench::Kind::Runs})
    if (argc > 4 && std::string(argv[4]) == bench::KindName(k)) kind = k;
  const int level = argc > 5 ? std::atoi(argv[5]) : 6;
  if (size == 0 || size > (uint64_t{64} << 30)) {
    std::fprintf(stderr, "the member must hold 1 MB to 64 GB\n");
    return 2;
  }
  const bench::Member m = bench::MakeMember(out + ".deflate", kind, size, level);
  bench::WriteZip(m, out, name);
  std::filesystem::remove(m.path);
  std::printf("%s: %s, %llu bytes (%s), compressed %llu bytes\n", out.c_str(), name.c_str(),
              static_cast<unsigned long long>(size), bench::KindName(kind),
              static_cast<unsigned long long>(m.compressedSize));
  return 0;
}
