// The parallel scan against the serial scan on any deflate stream: the same
// result and the same scan file, byte for byte. The input's first byte
// says how the member is shared out (threads, chunk size, how long chunks
// decode on their guess) and how large it is declared to be, and whether
// that size (with a CRC-32 of 0) is checked as an archive's; the rest is
// the stream.
#include <cstdlib>

#include "fixture.h"
#include "platform/files.h"
#include "seek/seek.h"

namespace {

fuzz::Bytes ScanFileBytes(seek::Scanner& s, seek::ScanResult result) {
  fuzz::Bytes bytes;
  platform::File& f = s.recorder.scanFile;
  if (result == seek::ScanResult::ScanFileError || !f.IsOpen()) return bytes;
  uint64_t size = 0;
  if (platform::TrySize(f, size)) std::abort();
  bytes.resize(size);
  if (size) platform::ReadExactAt(f, 0, bytes.data(), size);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::Folder() + "/member";
  static const std::string serialScan = fuzz::Folder() + "/serial";
  static const std::string parallelScan = fuzz::Folder() + "/parallel";
  if (size < 2 || size > (1 << 20)) return 0;
  const uint8_t how = data[0];
  fuzz::WriteInput(path, data + 1, size - 1);
  const uint64_t compressedSize = size - 1;
  static constexpr uint64_t kChunks[4] = {64, 300, 1100, 4000};
  static constexpr uint64_t kSolo[4] = {0, 1, 3 * 32768, UINT64_MAX};
  const unsigned threads = 1 + (how & 1) + ((how >> 1) & 1);
  const uint64_t chunkSize = kChunks[(how >> 2) & 3];
  const uint64_t solo = kSolo[(how >> 4) & 3];
  // From nothing to far more than a stream this size can give.
  const uint64_t declared = compressedSize * ((how >> 6) * (how >> 6) * 3);

  platform::File f;
  platform::Open(f, path, platform::Access::ReadOnly);
  const seek::MemberData member{&f, 0, compressedSize, 8, declared, 0, ((how >> 6) & 1) != 0};
  static seek::Scanner serial, parallel;  // reused, as the program reuses its scanner
  const seek::ScanResult expected = seek::ScanMember(
      serial, {.member = member, .output = seek::CountOnly(declared), .scanFileName = serialScan});
  const seek::ScanResult got = seek::ScanMemberParallel(parallel, {.member = member,
                                                                   .declaredSize = declared,
                                                                   .scanFileName = parallelScan,
                                                                   .threads = threads,
                                                                   .chunkSize = chunkSize,
                                                                   .soloOutput = solo});
  if (got != expected) std::abort();
  if (seek::DataDamaged(got) && seek::DamageText(parallel.run, got) != seek::DamageText(serial.run, expected))
    std::abort();
  if (ScanFileBytes(parallel, got) != ScanFileBytes(serial, expected)) std::abort();
  return 0;
}
