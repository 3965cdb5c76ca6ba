// Opening one member of an archive of many, in one process, the files in
// the page cache: the walk of the local headers from the first byte (the
// screens' way in) against the list from the central directory and the
// member's own local header (everything else's), and the C API's open and
// select, which take the list.
//
//   build-bench/bench/open_member ARCHIVE MEMBER [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "omz.h"

namespace {

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: open_member ARCHIVE MEMBER [ROUNDS]\n");
    return 2;
  }
  const std::string path = argv[1], name = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 21;
  std::vector<double> walk, list, api;
  uint64_t walkOffset = 0, listOffset = 0;
  size_t members = 0;
  for (int round = 0; round < rounds; round++) {
    auto start = std::chrono::steady_clock::now();
    {
      archive::ArchiveReader r;
      if (archive::OpenArchive(r, path) != 0) return 1;
      const archive::ArchiveEntry* m = archive::FindMember(r, name);
      if (!m) return 1;
      walkOffset = m->dataOffset;
    }
    walk.push_back(Seconds(std::chrono::steady_clock::now() - start));

    start = std::chrono::steady_clock::now();
    {
      archive::ArchiveReader r;
      if (archive::OpenZip(r, path)) return 1;
      const archive::ArchiveEntry* m = archive::FindMember(r, name);
      if (!m) return 1;
      archive::ArchiveEntry located = *m;
      if (archive::Locate(r, located)) return 1;
      listOffset = located.dataOffset;
      members = r.members.size();
    }
    list.push_back(Seconds(std::chrono::steady_clock::now() - start));

    start = std::chrono::steady_clock::now();
    omz_reader* r = nullptr;
    if (omz_open(&r, path.c_str(), nullptr, 0) != OMZ_OK || omz_select(r, name.c_str(), name.size()) != OMZ_OK) {
      std::fprintf(stderr, "%s\n", omz_message(r));
      return 1;
    }
    omz_close(r);
    api.push_back(Seconds(std::chrono::steady_clock::now() - start));
  }
  if (walkOffset != listOffset) {
    std::fprintf(stderr, "the walk and the list disagree on the member's data offset\n");
    return 1;
  }
  const double w = Median(walk), l = Median(list), a = Median(api);
  std::printf("%zu members; median of %d rounds\n", members, rounds);
  std::printf("walk from the first byte:        %9.3f ms\n", w * 1e3);
  std::printf("central directory and a header:  %9.3f ms  (%.0f times faster)\n", l * 1e3, w / l);
  std::printf("omz_open and omz_select:         %9.3f ms  (%.0f times faster than the walk)\n", a * 1e3, w / a);
  return 0;
}
