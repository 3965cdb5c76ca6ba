#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "support/memory_source.h"

namespace fs = std::filesystem;

namespace {

TEST(TryOpenRegular, OpensFilesOnlyAndGivesWhyNot) {
  std::string tmpl = (fs::temp_directory_path() / "files-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "file") << "bytes";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    fs::path path;
    int err;
    bool notRegular;
  } cases[] = {
      {dir / "file", 0, false},
      {dir / "fifo", 0, true},  // must not wait for a writer
      {dir, 0, true},
      {dir / "missing", ENOENT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (platform::Access access : {platform::Access::ReadOnly, platform::Access::ReadWrite}) {
      platform::File f;
      const platform::OpenResult r = platform::TryOpenRegular(f, c.path, access);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.notRegular, c.notRegular);
      EXPECT_EQ(f.IsOpen(), r.Ok());
    }
  }
  fs::remove_all(dir);
}

// Reads skip access-time updates where the file is ours; a file of
// someone else's must still open.
TEST(TryOpenRegular, ReadsAFileOfAnotherOwner) {
  const char* path = "/etc/passwd";  // root's, readable by all
  struct stat st {};
  ASSERT_EQ(::stat(path, &st), 0);
  if (::geteuid() != 0) {
    ASSERT_NE(st.st_uid, ::geteuid());
    platform::File f;
    EXPECT_EQ(platform::TryOpenRegular(f, path, platform::Access::ReadOnly).err, 0);
    return;
  }
  // Root may skip it for any file: try as nobody.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
    platform::File f;
    std::_Exit(platform::TryOpenRegular(f, path, platform::Access::ReadOnly).Ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not become nobody";
}

}  // namespace

// ---- sources ----------------------------------------------------------------

namespace source_tests {

using testing_support::MemorySource;

MemorySource Random(size_t n, uint32_t seed) {
  MemorySource s;
  std::mt19937 rng(seed);
  s.bytes.resize(n);
  for (uint8_t& b : s.bytes) b = static_cast<uint8_t>(rng());
  return s;
}

void ExpectRead(const platform::File& f, const MemorySource& s, uint64_t pos, size_t n) {
  std::vector<uint8_t> got(n, 0xEE);
  const long r = platform::TryReadAt(f, pos, got.data(), n);
  const size_t want = pos >= s.bytes.size() ? 0 : std::min<size_t>(n, s.bytes.size() - pos);
  ASSERT_EQ(r, static_cast<long>(want)) << pos << " " << n;
  ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(want), s.bytes.begin() + static_cast<long>(pos)))
      << pos << " " << n;
}

// Every byte as the source has it, through its cache, however the reads
// fall and however little each call gives; small reads going forward, a
// read at the end and what lies before it, and a range announced take few
// calls.
TEST(Source, ReadsRightAndGathered) {
  for (size_t mostPerCall : {SIZE_MAX, size_t{1000}}) {
    SCOPED_TRACE(mostPerCall);
    MemorySource s = Random(3 << 20, 1);
    s.mostPerCall = mostPerCall;
    platform::File f;
    platform::OpenSource(f, {MemorySource::ReadAt, &s, s.bytes.size()}, "mem://a");
    ASSERT_TRUE(f.IsOpen());
    ASSERT_TRUE(platform::IsSource(f));
    uint64_t size = 0;
    ASSERT_EQ(platform::TrySize(f, size), 0);
    EXPECT_EQ(size, s.bytes.size());
    std::mt19937 rng(2);
    for (int i = 0; i < 500; i++) {
      const uint64_t pos = rng() % (s.bytes.size() + 100);
      const size_t n = i % 50 == 0 ? (5u << 20) : rng() % 150000;
      ExpectRead(f, s, pos, n);
    }
    if (mostPerCall != SIZE_MAX) continue;

    platform::File g;
    platform::OpenSource(g, {MemorySource::ReadAt, &s, s.bytes.size()}, "mem://b");
    s.calls = 0;
    for (uint64_t pos = 100; pos < s.bytes.size(); pos += 4096) ExpectRead(g, s, pos, 4096);
    EXPECT_LE(s.calls, 8u);  // 64 KiB, then doubling up to 4 MiB

    platform::File h;
    platform::OpenSource(h, {MemorySource::ReadAt, &s, s.bytes.size()}, "mem://c");
    s.calls = 0;
    ExpectRead(h, s, s.bytes.size() - 36, 36);
    ExpectRead(h, s, s.bytes.size() - 5000, 4964);
    EXPECT_EQ(s.calls, 1u);
    platform::WillRead(h, 1 << 20, 900000);
    for (uint64_t pos = 1 << 20; pos < (1 << 20) + 900000; pos += 65536) ExpectRead(h, s, pos, 1000);
    EXPECT_EQ(s.calls, 2u);
  }
}

// A call that fails, or a source that ends before its size, fails the read
// with words that name the source and the offset; nothing is kept of it,
// and the failures are counted. A source takes no lock and no write.
TEST(Source, FailuresGiveNoBytes) {
  MemorySource s = Random(1 << 20, 3);
  platform::File f;
  platform::OpenSource(f, {MemorySource::ReadAt, &s, s.bytes.size()}, "http://host/a.zip");
  ExpectRead(f, s, 0, 100);
  EXPECT_EQ(platform::FailedReads(f), 0u);
  s.failFrom = s.calls;
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(platform::TryReadAt(f, 500000, buf.data(), buf.size()), -1);
  EXPECT_EQ(platform::FailedReads(f), 1u);
  EXPECT_EQ(platform::LastReadFailure(f), "http://host/a.zip: reading 65536 bytes at offset 500000 failed");
  ExpectRead(f, s, 50, 100);  // cached before
  s.failFrom = UINT64_MAX;
  ExpectRead(f, s, 500000, 100);  // tried again: nothing of the failure was kept

  s.endsAt = 900000;
  EXPECT_EQ(platform::TryReadAt(f, 899000, buf.data(), buf.size()), -1);
  EXPECT_EQ(platform::FailedReads(f), 2u);
  EXPECT_EQ(platform::LastReadFailure(f),
            "http://host/a.zip: the source ends at offset 900000, before its size of 1048576 bytes");

  EXPECT_EQ(platform::TryLock(f, platform::LockKind::Shared, 0), EOPNOTSUPP);
  EXPECT_NE(platform::TryWriteAt(f, 0, "x", 1), 0);
  EXPECT_NE(platform::TryTruncate(f, 0), 0);
  platform::FileStamp stamp;
  ASSERT_EQ(platform::TryStampOf(f, stamp), 0);
  EXPECT_EQ(stamp.size, s.bytes.size());
  EXPECT_EQ(platform::TryClose(f), 0);
  EXPECT_FALSE(f.IsOpen());
}

}  // namespace source_tests
