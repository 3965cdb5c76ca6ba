// omztool read ARCHIVE MEMBER OFFSET LENGTH [--omz FILE.omz]...
// (and, for a while, the old order: read FILE.omz ARCHIVE MEMBER OFFSET LENGTH)
#include "platform/process.h"
#include "reader/reader.h"
#include "tools/tool.h"

namespace tools {

namespace {
constexpr const char* kUsage = "read ARCHIVE MEMBER OFFSET LENGTH [--omz FILE.omz]...";
}

int Read(const Options& o) {
  if (o.args.size() != 5 && o.args.size() != 6) Fail(std::string("usage: omztool ") + kUsage);
  const bool old = o.args.size() == 6;
  const size_t first = old ? 2 : 1;  // the member's operand, less one
  const uint64_t offset = ParseNumber(o.args[first + 2], "OFFSET");
  const uint64_t length = ParseNumber(o.args[first + 3], "LENGTH");
  std::string archivePath = o.args[1];
  std::vector<std::string> names;
  bool byDefault = false;
  if (old) {
    std::string omz;
    TellOmzAndArchive(o.args[1], o.args[2], kUsage, omz, archivePath);
    names = o.omzFiles;
    names.insert(names.begin(), omz);
  } else {
    names = OmzFilesOf(o, archivePath, byDefault);
  }
  archive::ArchiveReader archive;
  OpenArchiveOrFail(archive, archivePath);
  std::vector<seek::OmzFile> omz;
  OpenOmzFilesOrFail(names, byDefault, omz);
  reader::Reader r;
  if (platform::Error e = reader::OpenMember(r, archive, o.args[first + 1], omz)) Fail(e);
  for (const std::string& note : r.notes) Note(note);

  const uint64_t size = r.member.uncompressedSize;
  if (offset >= size)
    Fail("offset " + std::to_string(offset) + " is at or past the end of " + r.member.name + " (" +
         std::to_string(size) + " bytes)");

  // Short only at the member's end. The range goes out a piece at a time; a
  // piece that does not decode writes nothing.
  constexpr uint64_t kPiece = 1 << 20;
  std::string piece;
  uint64_t done = 0;
  while (done < length) {
    piece.resize(static_cast<size_t>(std::min(kPiece, length - done)));
    size_t got = 0;
    if (platform::Error e = reader::Read(r, offset + done, {reinterpret_cast<uint8_t*>(piece.data()), piece.size()}, got)) {
      Note(e.message);
      return 2;
    }
    if (got == 0) break;
    piece.resize(got);
    platform::WriteStdout(piece);
    done += got;
  }
  return 0;
}

}  // namespace tools
