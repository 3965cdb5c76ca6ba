// encoder_states ARCHIVE...: decodes every deflated member of each archive
// with the engine and with the byte-at-a-time reference decoder and checks
// that they agree: the result, the reader state and output position at every
// block boundary, and the output. The Python tests run it on archives made by
// several encoders, whose block layouts zlib's own streams do not show.
// Prints one line per member; exits 1 where they part.
#include <algorithm>
#include <cstdio>
#include <string>

#include "archive/archive.h"
#include "platform/files.h"
#include "support/engine_run.h"
#include "support/reference_inflate.h"

namespace {

using testing_support::Bytes;

// Where the two decoders part, or "".
std::string Compare(const Bytes& stream, const Bytes& trailer, uint32_t size) {
  const testing_support::Decoded d = testing_support::EngineDecode(stream, size, trailer);
  Bytes file = stream;
  file.insert(file.end(), trailer.begin(), trailer.end());
  const testing_support::ReferenceResult ref =
      testing_support::ReferenceInflate(file, static_cast<uint32_t>(stream.size()));
  if (inflater::Code(d.result) != ref.result)
    return "result " + std::to_string(inflater::Code(d.result)) + " against " + std::to_string(ref.result);
  if (d.states.size() != ref.boundaries.size())
    return std::to_string(d.states.size()) + " boundaries against " + std::to_string(ref.boundaries.size());
  for (size_t i = 0; i < d.states.size(); i++) {
    const inflater::BitState& s = d.states[i];
    const testing_support::ReferenceState& r = ref.boundaries[i];
    if (s.compressedPos != r.compressedPos || s.bitCount != r.bitCount || s.bitBuffer != r.bitBuffer ||
        d.positions[i] != r.outPos)
      return "boundary " + std::to_string(i) + ": engine " + std::to_string(s.compressedPos) + "/" +
             std::to_string(s.bitCount) + "/" + std::to_string(s.bitBuffer) + " at " + std::to_string(d.positions[i]) +
             ", reference " + std::to_string(r.compressedPos) + "/" + std::to_string(r.bitCount) + "/" +
             std::to_string(r.bitBuffer) + " at " + std::to_string(r.outPos);
  }
  if (ref.result == 0 && d.output != ref.output) return "the output differs";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: encoder_states ARCHIVE...\n");
    return 2;
  }
  int status = 0;
  for (int a = 1; a < argc; a++) {
    const std::string path = argv[a];
    archive::ArchiveReader reader;
    if (archive::OpenArchive(reader, path) != 0) {
      std::fprintf(stderr, "%s: cannot open\n", path.c_str());
      return 2;
    }
    const Bytes bytes = testing_support::ReadFile(path);
    size_t members = 0;
    for (const archive::ArchiveEntry& m : reader.members) {
      if (m.method != archive::kMethodDeflate || m.encrypted) continue;
      members++;
      const auto at = bytes.begin() + static_cast<long>(m.dataOffset);
      const Bytes stream(at, at + m.compressedSize);
      // The bytes behind the data, as far as the readers may look ahead.
      const size_t behind = std::min<size_t>(bytes.size() - m.dataOffset - m.compressedSize, 8192);
      const Bytes trailer(at + m.compressedSize, at + m.compressedSize + static_cast<long>(behind));
      const std::string why = Compare(stream, trailer, m.uncompressedSize);
      std::printf("%s: %s: %s\n", path.c_str(), m.name.c_str(), why.empty() ? "same" : why.c_str());
      if (!why.empty()) status = 1;
    }
    if (members == 0) {
      std::fprintf(stderr, "%s: no deflated member\n", path.c_str());
      status = 1;
    }
  }
  return status;
}
