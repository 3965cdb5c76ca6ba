#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
