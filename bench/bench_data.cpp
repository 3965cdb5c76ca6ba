#include "bench_data.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

namespace bench {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::Binary: return "binary";
    case Kind::Mixed: return "mixed";
    case Kind::Runs: return "runs";
  }
  return "?";
}

namespace {

// Word soup with a Zipf-like vocabulary: compresses about 3:1 like prose.
void FillText(std::mt19937_64& rng, std::vector<uint8_t>& buf) {
  static std::vector<std::string> words = [] {
    std::vector<std::string> w;
    std::mt19937 r(42);
    for (int i = 0; i < 4000; i++) {
      std::string s;
      const int len = 2 + static_cast<int>(r() % 9);
      for (int k = 0; k < len; k++) s += static_cast<char>('a' + r() % 26);
      w.push_back(s);
    }
    return w;
  }();
  size_t i = 0;
  while (i < buf.size()) {
    // Skewed choice: small indexes are far more common.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const std::string& w = words[static_cast<size_t>(u * u * u * static_cast<double>(words.size()))];
    for (char c : w) {
      if (i == buf.size()) break;
      buf[i++] = static_cast<uint8_t>(c);
    }
    if (i < buf.size()) buf[i++] = (rng() % 12 == 0) ? '\n' : ' ';
  }
}

// Machine-code-like bytes: short repeats among noise, compresses about 1.5:1.
void FillBinary(std::mt19937_64& rng, std::vector<uint8_t>& buf) {
  size_t i = 0;
  while (i < buf.size()) {
    if (i > 64 && rng() % 3 == 0) {
      const size_t dist = 1 + rng() % std::min<size_t>(i, 4000);
      const size_t len = 4 + rng() % 12;
      for (size_t k = 0; k < len && i < buf.size(); k++, i++) buf[i] = buf[i - dist];
    } else {
      buf[i++] = static_cast<uint8_t>(rng() % 7 == 0 ? rng() : rng() % 16);
    }
  }
}

void FillRuns(std::mt19937_64& rng, std::vector<uint8_t>& buf) {
  size_t i = 0;
  while (i < buf.size()) {
    const uint8_t b = static_cast<uint8_t>(rng());
    const size_t len = 1000 + rng() % 1000000;
    for (size_t k = 0; k < len && i < buf.size(); k++) buf[i++] = b;
  }
}

}  // namespace

Member MakeMember(const std::string& path, Kind kind, uint64_t size, int level) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::mt19937_64 rng(7);
  std::vector<uint8_t> in(1 << 20), out(1 << 21);
  uint64_t done = 0;
  uint32_t piece = 0;
  while (done < size) {
    in.resize(std::min<uint64_t>(in.capacity(), size - done));
    Kind k = kind;
    if (kind == Kind::Mixed) k = piece % 3 == 0 ? Kind::Text : piece % 3 == 1 ? Kind::Binary : Kind::Runs;
    if (k == Kind::Text)
      FillText(rng, in);
    else if (k == Kind::Binary)
      FillBinary(rng, in);
    else
      FillRuns(rng, in);
    done += in.size();
    piece++;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      std::fwrite(out.data(), 1, out.size() - z.avail_out, f);
    } while (z.avail_out == 0);
  }
  Member m{path, z.total_out, size};
  deflateEnd(&z);
  std::fclose(f);
  return m;
}

std::string BenchFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "seekopt-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

}  // namespace bench
