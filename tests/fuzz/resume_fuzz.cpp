// Resuming the fixture's member from any seek point fields and any seek
// info never stops the program; resumed from one of its true points with
// that point's seek info, it gives the member's bytes.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fixture.h"
#include "seek/seek.h"

// Input: an OMZ record (16 bytes; its seekInfoSize field picks where the
// copied range starts behind the point), then the seek info.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Fixture& fx = fuzz::GetFixture();
  static platform::File archive = [&] {
    platform::File f;
    platform::Open(f, fx.archivePath, platform::Access::ReadOnly);
    return f;
  }();
  if (size < seek::omz_record::kSize) return 0;
  seek::SeekPoint r = seek::omz_record::Decode(data);
  const uint64_t skip = r.seekInfoSize;
  const std::span<const uint8_t> info(data + seek::omz_record::kSize, size - seek::omz_record::kSize);
  r.seekInfoSize = static_cast<uint32_t>(info.size());

  const uint64_t from = r.Position() + skip;
  fuzz::Bytes out(40000);
  uint64_t copied = 0;
  static seek::Run s;  // reused, as the reader reuses its run
  const seek::MemberData member{&archive, fx.dataOffset, fx.compressedSize, 8};
  const fuzz::Bytes wrong = fuzz::WrongWindow(fx.content, r.Position());
  const seek::ScanResult result = seek::ResumeAt(s, member, {r, info, wrong.data()}, from, out, copied);
  if (copied > out.size()) std::abort();

  for (const fuzz::FixturePoint& p : fx.points) {
    const seek::SeekPoint& t = p.point;
    if (t.compressedPos != r.compressedPos || t.uncompressedPos != r.uncompressedPos ||
        t.windowPos != r.windowPos || t.bitBuffer != r.bitBuffer || t.bitCount != r.bitCount ||
        !std::equal(info.begin(), info.end(), p.info.begin(), p.info.end()))
      continue;
    // A window past the point the decoder reads only what it decoded
    // itself, so the rest of the member is right too.
    const uint64_t end = fx.content.size();
    const uint64_t want = from < end ? std::min<uint64_t>(out.size(), end - from) : 0;
    if (result != seek::ScanResult::Done || copied < want ||
        !std::equal(out.begin(), out.begin() + static_cast<long>(want), fx.content.begin() + static_cast<long>(from)))
      std::abort();
  }
  return 0;
}
