/*
 * Exercises the directory and file layer, mostly inside a fresh temporary folder per test.
 * SearchDirectory fills SearchEntry records sorted by name with ".." first, each with DOS-style
 * attribute bits, a size, a Unix time and a packed DOS date and time. PackDosDateTime and
 * UnpackDosDateTime convert between Unix seconds and the packed form, clamping to its range.
 * KindOfPath sorts paths into kinds and reports errno. ChangeDirectory, CurrentDirectory and
 * TryOpen are driven through relative, failing and over-long paths, and tests that change the
 * current directory rely on the fixture to restore it.
 */
#include "platform/dirs.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <utime.h>

namespace fs = std::filesystem;
using platform::SearchEntry;

namespace {

class DirsTest : public ::testing::Test {
 protected:
  // mkdtemp creates a folder with a unique name. canonical resolves any symbolic links in the
  // temporary path, so exact comparisons with CurrentDirectory hold.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dirs-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl);
    start_ = fs::current_path();
  }
  void TearDown() override {
    // The starting directory is restored before the folder is removed, since tests may still be
    // inside it.
    fs::current_path(start_);
    fs::remove_all(root_);
  }
  void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  fs::path root_;
  fs::path start_;
};

// Attribute 0x10 marks a folder, 0x20 a regular file and 0x02 a name starting with a dot. Links
// are followed, so "link-dir" lists as a folder and "link-file" with size 3. FIFOs and dangling
// links get no attributes and size 0.
TEST_F(DirsTest, ListsSortedWithAttributesAndSizes) {
  WriteFile("b.txt", "abc");
  WriteFile("a", "");
  WriteFile("-dash", "12345");
  WriteFile(".hidden", "x");
  WriteFile("\xC3\xA9t\xC3\xA9", "yy");
  fs::create_directory(root_ / "A");
  fs::create_directory(root_ / ".hdir");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("b.txt", root_ / "link-file");
  fs::create_symlink("A", root_ / "link-dir");
  fs::create_symlink("fifo", root_ / "link-fifo");
  fs::create_symlink("nowhere", root_ / "dangling");

  std::vector<SearchEntry> entries;
  ASSERT_EQ(platform::SearchDirectory(entries, root_.string()), 0);

  struct Expected {
    const char* name;
    uint8_t attributes;
    uint64_t size;
  };
  // ".." first even though "-" sorts before "."; bytes above 0x7F last.
  const Expected want[] = {
      {"..", 0x10, 0},        {"-dash", 0x20, 5},     {".hdir", 0x12, 0},     {".hidden", 0x22, 1},
      {"A", 0x10, 0},         {"a", 0x20, 0},         {"b.txt", 0x20, 3},     {"dangling", 0x00, 0},
      {"fifo", 0x00, 0},      {"link-dir", 0x10, 0},  {"link-fifo", 0x00, 0}, {"link-file", 0x20, 3},
      {"\xC3\xA9t\xC3\xA9", 0x20, 2},
  };
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_EQ(entries[i].attributes, want[i].attributes);
    EXPECT_EQ(entries[i].size, want[i].size);
  }
}

TEST_F(DirsTest, ReportsModificationTimeBothWays) {
  WriteFile("f", "1");
  std::tm tm{};
  tm.tm_year = 2001 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 3;
  tm.tm_hour = 4;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  utimbuf times{t, t};
  ASSERT_EQ(::utime((root_ / "f").c_str(), &times), 0);

  std::vector<SearchEntry> entries;
  ASSERT_EQ(platform::SearchDirectory(entries, root_.string()), 0);
  ASSERT_EQ(entries.size(), 2u);
  // Entry 0 is "..", so the file is entry 1.
  EXPECT_EQ(entries[1].mtime, static_cast<int64_t>(t));
  uint32_t date = (2001 - 1980) << 9 | 2 << 5 | 3;
  // DOS times hold seconds halved, so 7 is stored as 3 and the odd second is lost. tm_mon 1 is
  // February, DOS month 2.
  uint32_t time = 4 << 11 | 5 << 5 | 7 / 2;
  EXPECT_EQ(entries[1].dateTime, date << 16 | time);
}

TEST(PackDosDateTime, ClampsToTheRangeOfTheFormat) {
  // 1970 lies before the format's first year, 1980, so it clamps to 1980-01-01 at midnight.
  EXPECT_EQ(platform::PackDosDateTime(0), (0u << 9 | 1 << 5 | 1) << 16);  // 1970 -> 1980-01-01
  std::tm tm{};
  tm.tm_year = 2150 - 1900;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  // The year field tops out at 127, that is 2107, so 2150 clamps to the last time that can be
  // packed: December 31, 23:59, with 29 halved seconds (58).
  uint32_t latest = (127u << 9 | 12 << 5 | 31) << 16 | (23u << 11 | 59 << 5 | 29);
  EXPECT_EQ(platform::PackDosDateTime(static_cast<int64_t>(std::mktime(&tm))), latest);
}

TEST(UnpackDosDateTime, InvertsPackingAndTakesZeroFieldsAsTheirLowest) {
  std::tm tm{};
  tm.tm_year = 2001 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 3;
  tm.tm_hour = 4;
  tm.tm_min = 5;
  tm.tm_sec = 6;
  tm.tm_isdst = -1;
  const int64_t t = static_cast<int64_t>(std::mktime(&tm));
  const uint32_t packed = platform::PackDosDateTime(t);
  // An even second (6) survives packing, so unpacking gives back exactly t.
  EXPECT_EQ(platform::UnpackDosDateTime(static_cast<uint16_t>(packed >> 16), static_cast<uint16_t>(packed)), t);
  const int64_t start = platform::UnpackDosDateTime((0 << 9) | (1 << 5) | 1, 0);
  // Month and day fields of zero are read as 1, so 0, 0 means 1980-01-01 at midnight.
  EXPECT_EQ(platform::UnpackDosDateTime(0, 0), start);
  EXPECT_EQ(platform::PackDosDateTime(start), (0u << 9 | 1 << 5 | 1) << 16);
}

TEST_F(DirsTest, KindOfPath) {
  WriteFile("f", "1");
  int err = 0;
  EXPECT_EQ(platform::KindOfPath((root_ / "f").string()), platform::PathKind::RegularFile);
  EXPECT_EQ(platform::KindOfPath(root_.string()), platform::PathKind::Directory);
  EXPECT_EQ(platform::KindOfPath("/dev/null"), platform::PathKind::Other);
  // The optional pointer receives errno: ENOENT for a missing name.
  EXPECT_EQ(platform::KindOfPath((root_ / "none").string(), &err), platform::PathKind::Missing);
  EXPECT_EQ(err, ENOENT);
  // ENOTDIR, because a regular file is used as a folder on the way.
  EXPECT_EQ(platform::KindOfPath((root_ / "f" / "x").string(), &err), platform::PathKind::Missing);
  EXPECT_EQ(err, ENOTDIR);
}

TEST_F(DirsTest, RootHasNoParentEntry) {
  std::vector<SearchEntry> entries;
  // The root has no parent, so no ".." is listed, and "." is never listed.
  ASSERT_EQ(platform::SearchDirectory(entries, "/"), 0);
  ASSERT_FALSE(entries.empty());
  for (const SearchEntry& e : entries) {
    EXPECT_NE(e.name, "..");
    EXPECT_NE(e.name, ".");
  }
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const SearchEntry& a, const SearchEntry& b) { return a.name < b.name; }));
}

TEST_F(DirsTest, EmptyDirectoryHoldsOnlyParent) {
  // A stale entry is placed first to check that the vector is cleared before it is filled.
  std::vector<SearchEntry> entries{SearchEntry{}};  // stale content must go
  ASSERT_EQ(platform::SearchDirectory(entries, root_.string()), 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "..");
  EXPECT_EQ(entries[0].attributes, platform::kAttrDirectory);
}

TEST_F(DirsTest, FailedSearchIsHandedBack) {
  WriteFile("plain", "x");
  std::vector<SearchEntry> entries{SearchEntry{}};
  // A failed search returns errno and leaves the vector empty.
  EXPECT_EQ(platform::SearchDirectory(entries, (root_ / "missing").string()), ENOENT);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(platform::SearchDirectory(entries, (root_ / "plain").string()), ENOTDIR);
  EXPECT_TRUE(entries.empty());
}

TEST_F(DirsTest, ChangesDirectoryInAndOut) {
  fs::create_directories(root_ / "sub" / "deeper");
  WriteFile("sub/deeper/z", "");
  WriteFile("plain", "x");

  ASSERT_EQ(platform::ChangeDirectory(root_.string()), 0);
  EXPECT_EQ(platform::CurrentDirectory(), root_.string());
  ASSERT_EQ(platform::ChangeDirectory("sub"), 0);
  ASSERT_EQ(platform::ChangeDirectory("deeper"), 0);
  EXPECT_EQ(platform::CurrentDirectory(), (root_ / "sub" / "deeper").string());

  // The default search is of the current directory.
  std::vector<SearchEntry> entries;
  // With no path given, the search lists the current directory: ".." and then "z".
  ASSERT_EQ(platform::SearchDirectory(entries), 0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "z");

  ASSERT_EQ(platform::ChangeDirectory(".."), 0);
  ASSERT_EQ(platform::ChangeDirectory(".."), 0);
  EXPECT_EQ(platform::CurrentDirectory(), root_.string());

  // Failures leave the current directory where it was.
  EXPECT_EQ(platform::ChangeDirectory("missing"), ENOENT);
  EXPECT_EQ(platform::ChangeDirectory("plain"), ENOTDIR);
  EXPECT_EQ(platform::CurrentDirectory(), root_.string());

  ASSERT_EQ(platform::ChangeDirectory("/"), 0);
  EXPECT_EQ(platform::CurrentDirectory(), "/");
}

// Past PATH_MAX the system refuses a path in one call; it is walked a
// folder at a time instead.
TEST_F(DirsTest, PathsLongerThanTheSystemTakesInOneCall) {
  // 200-byte parts are added until the path passes 5000 characters, each made relative to the
  // current directory, so no single call sees the whole path.
  const std::string part(200, 'd');
  ASSERT_EQ(platform::ChangeDirectory(root_.string()), 0);
  std::string deep = root_.string();
  while (deep.size() <= 5000) {
    ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
    ASSERT_EQ(platform::ChangeDirectory(part), 0);
    deep += "/" + part;
  }
  std::ofstream("file") << "deep";
  EXPECT_EQ(platform::CurrentDirectory(), deep);
  ASSERT_EQ(platform::ChangeDirectory("/"), 0);

  // The absolute path too long for one call still works for both ChangeDirectory and TryOpen.
  ASSERT_EQ(platform::ChangeDirectory(deep), 0);
  EXPECT_EQ(platform::CurrentDirectory(), deep);
  ASSERT_EQ(platform::ChangeDirectory(root_.string()), 0);
  platform::File f;
  ASSERT_EQ(platform::TryOpen(f, deep + "/file", platform::Access::ReadOnly), 0);
  char got[4] = {};
  EXPECT_EQ(platform::TryReadAt(f, 0, got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "deep");
  // Relative, with an empty part on the way.
  const std::string relative = deep.substr(root_.string().size() + 1);
  // The doubled slash makes an empty part, which is skipped.
  EXPECT_EQ(platform::TryOpen(f, part + "//" + relative.substr(part.size() + 1) + "/file", platform::Access::ReadOnly),
            0);

  // A failure on the way leaves the current directory where it was.
  EXPECT_EQ(platform::ChangeDirectory(deep + "/missing/" + part), ENOENT);
  // These failures on a long path leave the current directory at root_.
  EXPECT_EQ(platform::TryOpen(f, deep + "/missing", platform::Access::ReadOnly), ENOENT);
  EXPECT_EQ(platform::CurrentDirectory(), root_.string());
}

TEST_F(DirsTest, RemovedCurrentDirectoryIsEmpty) {
  fs::create_directory(root_ / "gone");
  ASSERT_EQ(platform::ChangeDirectory((root_ / "gone").string()), 0);
  fs::remove(root_ / "gone");
  // Once the current folder has been removed, CurrentDirectory answers with an empty string.
  EXPECT_EQ(platform::CurrentDirectory(), "");
}

}  // namespace
