// The OMZ reader on any bytes: what it takes for complete sections writes
// back to the very bytes it read them from, and omztool's list, verify and
// read on the file (against the fixture's archive) never stop the program.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fixture.h"
#include "platform/process.h"
#include "seek/seek.h"
#include "tools/tool.h"

namespace {

void Try(const std::vector<std::string>& args, const std::vector<std::string>& omz = {}) {
  tools::Options o;
  o.args = args;
  o.omzFiles = omz;
  try {
    const std::string& command = args[0];
    if (command == "list") tools::List(o);
    if (command == "verify") tools::Verify(o);
    if (command == "read") tools::Read(o);
  } catch (const tools::Failure&) {
  } catch (const platform::RunTimeErrorStop&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Fixture& fx = fuzz::GetFixture();
  static const std::string path = fuzz::Folder() + "/fuzz.omz";
  fuzz::WriteInput(path, data, size);
  seek::OmzFile f{path, {}};
  platform::Open(f.file, path, platform::Access::ReadOnly);
  seek::OmzIndex index;
  const platform::Error err = seek::ReadOmzIndex(f, index);
  const bool magic = size >= seek::kOmzMagicSize && std::memcmp(data, seek::kOmzMagic, seek::kOmzMagicSize) == 0;
  if (!err != magic) std::abort();
  if (!magic) return 0;
  if (index.fileSize != size || index.damageAt > size || (index.cutShort && index.Whole())) std::abort();

  // Written back, the sections are the bytes up to the damage.
  fuzz::Bytes back(seek::kOmzMagic, seek::kOmzMagic + seek::kOmzMagicSize);
  for (const seek::OmzSection& s : index.sections) {
    back.insert(back.end(), s.memberName.begin(), s.memberName.end());
    back.push_back(0x00);
    if (s.points.size() != s.recordCount) std::abort();
    for (const seek::SeekPointItem& e : s.points) {
      uint8_t header[seek::omz_record::kSize];
      seek::omz_record::Encode(e.point, header);
      back.insert(back.end(), header, header + sizeof header);
      if (e.infoOffset != back.size() || e.infoOffset + e.point.seekInfoSize > size) std::abort();
      back.insert(back.end(), data + e.infoOffset, data + e.infoOffset + e.point.seekInfoSize);
    }
    back.push_back(seek::kOmzSectionEnd);
  }
  if (back.size() != index.damageAt || std::memcmp(back.data(), data, back.size()) != 0) std::abort();

  Try({"list", path});
  Try({"verify", fx.archivePath}, {path});
  const uint64_t offset = size * 7919 % fx.content.size();
  Try({"read", fx.archivePath, fuzz::kMember, std::to_string(offset), "3000"}, {path});
  return 0;
}
