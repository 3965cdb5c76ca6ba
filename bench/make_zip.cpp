// Makes a ZIP archive of one deflated member of generated data, for the
// benchmarks that need a real archive (the reader, the Python module).
//
//   build-bench/bench/make_zip OUT.zip MEMBER MEGABYTES [text|binary|mixed|runs] [LEVEL]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.h"

namespace {

void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// Local header (without the name) or central header (with `offset`): the
// fields they share, in their order.
void Header(std::vector<uint8_t>& b, bool central, const bench::Member& m, const std::string& name, uint32_t offset) {
  Put32(b, central ? 0x02014b50 : 0x04034b50);
  if (central) Put16(b, 20);
  Put16(b, 20);      // version needed
  Put16(b, 0);       // flags
  Put16(b, 8);       // deflated
  Put16(b, 0x6000);  // 12:00
  Put16(b, 0x5A21);  // 2025-01-01
  Put32(b, m.crc);
  Put32(b, static_cast<uint32_t>(m.compressedSize));
  Put32(b, static_cast<uint32_t>(m.uncompressedSize));
  Put16(b, static_cast<uint32_t>(name.size()));
  Put16(b, 0);  // extra
  if (central) {
    for (int i = 0; i < 4; i++) Put16(b, 0);  // comment, disk, attributes
    Put32(b, 0);
    Put32(b, offset);
  }
  b.insert(b.end(), name.begin(), name.end());
}

}  // namespace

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
  if (size == 0 || size > 0xFFFFFFFFull) {
    std::fprintf(stderr, "the member must hold 1 MB to 4 GB\n");
    return 2;
  }

  const bench::Member m = bench::MakeMember(out + ".deflate", kind, size, level);
  std::vector<uint8_t> head, tail;
  Header(head, false, m, name, 0);
  Header(tail, true, m, name, 0);
  const auto centralOffset = static_cast<uint32_t>(head.size() + m.compressedSize);
  const auto centralSize = static_cast<uint32_t>(tail.size());
  Put32(tail, 0x06054b50);
  Put32(tail, 0);  // disks
  Put16(tail, 1);  // records
  Put16(tail, 1);
  Put32(tail, centralSize);
  Put32(tail, centralOffset);
  Put16(tail, 0);

  FILE* f = std::fopen(out.c_str(), "wb");
  FILE* data = std::fopen(m.path.c_str(), "rb");
  if (!f || !data) {
    std::perror(out.c_str());
    return 1;
  }
  std::fwrite(head.data(), 1, head.size(), f);
  std::vector<char> buf(1 << 20);
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), data)) > 0;) std::fwrite(buf.data(), 1, n, f);
  std::fwrite(tail.data(), 1, tail.size(), f);
  std::fclose(data);
  const bool ok = std::fclose(f) == 0;
  std::filesystem::remove(m.path);
  std::printf("%s: %s, %llu bytes (%s), compressed %llu bytes\n", out.c_str(), name.c_str(),
              static_cast<unsigned long long>(size), bench::KindName(kind),
              static_cast<unsigned long long>(m.compressedSize));
  return ok ? 0 : 1;
}
