// The scan, recording on, on any deflate stream: where zlib decodes the
// stream whole, the scan gives the same bytes, and its first and last seek
// points, resumed from their seek info alone (the rest of the window
// wrong), give the same bytes again. Where zlib stops on an error, the
// scan's output agrees with zlib's as far as both go.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "fixture.h"
#include "seek/seek.h"
#include "seek/seek_info.h"
#include "support/seek_support.h"

namespace {

constexpr size_t kMaxOutput = 4 << 20;

// zlib's output, and whether the stream ended cleanly within kMaxOutput.
bool ZlibDecode(const uint8_t* data, size_t size, fuzz::Bytes& out) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = static_cast<uInt>(size);
  int r = Z_OK;
  out.resize(64 * 1024);
  for (;;) {
    z.next_out = out.data() + z.total_out;
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    r = inflate(&z, Z_FINISH);
    if (r != Z_BUF_ERROR || z.avail_out != 0 || out.size() >= kMaxOutput) break;
    out.resize(std::min(out.size() * 2, kMaxOutput));
  }
  out.resize(z.total_out);
  inflateEnd(&z);
  return r == Z_STREAM_END;
}

struct Collect final : seek::RunObserver {
  fuzz::Bytes bytes;
  void Flushed(const uint8_t* p, uint32_t n) override {
    if (bytes.size() < kMaxOutput) bytes.insert(bytes.end(), p, p + n);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::Folder() + "/member";
  static const std::string scanPath = fuzz::Folder() + "/scan";
  if (size == 0 || size > (1 << 20)) return 0;
  fuzz::WriteInput(path, data, size);
  fuzz::Bytes truth;
  const bool clean = ZlibDecode(data, size, truth);

  platform::File f;
  platform::Open(f, path, platform::Access::ReadOnly);
  const seek::MemberData member{&f, 0, static_cast<uint32_t>(size), 8};
  static seek::Scanner s;  // reused, as the program reuses its scanner
  Collect got;
  // The declared size: the truth's, or the cap (a run stops at twice it).
  const auto declared = static_cast<uint32_t>(clean ? truth.size() : kMaxOutput / 2);
  const seek::ScanResult result = seek::ScanMember(
      s, {.member = member, .output = seek::CountOnly(declared), .scanFileName = scanPath, .observer = &got});
  if (result == seek::ScanResult::ScanFileError) std::abort();
  const size_t common = std::min(got.bytes.size(), truth.size());
  if (!std::equal(got.bytes.begin(), got.bytes.begin() + static_cast<long>(common), truth.begin())) std::abort();

  std::vector<seek::SeekPointItem> items;
  seek::LoadSeekPoints(s.recorder, items);
  uint64_t last = 0;
  for (const seek::SeekPointItem& item : items) {
    const seek::SeekPoint& r = item.point;
    if (r.Position() < last || r.seekInfoSize > seek::kWholeWindowInfoSize || r.bitCount > 15 ||
        (r.bitBuffer >> r.bitCount) != 0 || r.uncompressedPos % 32768 != 0)
      std::abort();
    last = r.Position();
  }
  if (!clean) return 0;
  if (result != seek::ScanResult::Done || got.bytes != truth) std::abort();

  // The first and the last point, with nothing but their seek info.
  static seek::Run resumer;
  if (items.empty()) return 0;
  for (const seek::SeekPointItem* item : {&items.front(), &items.back()}) {
    const seek::SeekPoint& r = item->point;
    const fuzz::Bytes info = testing_support::SeekInfoOf(s.recorder.scanFile, *item);
    if (!seek::ValidSeekInfo(info)) std::abort();
    const fuzz::Bytes wrong = fuzz::WrongWindow(truth, r.Position());
    const uint64_t end = std::min<uint64_t>(truth.size(), r.Position() + 2 * 32768);
    fuzz::Bytes out(end - r.uncompressedPos);
    uint64_t copied = 0;
    if (seek::ResumeAt(resumer, member, {r, info, wrong.data()}, r.uncompressedPos, out, copied) !=
            seek::ScanResult::Done ||
        copied != out.size() || !std::equal(out.begin(), out.end(), truth.begin() + r.uncompressedPos))
      std::abort();
  }
  return 0;
}
