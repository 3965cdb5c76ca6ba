// The tree a mount shows: every member under its own path where that can be
// one, otherwise under a safe name (or left out), the same way every time,
// and nothing outside the mount point.
#include "mount/tree.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/dirs.h"

namespace {

// The size is set to the name's length so every file in the tree can be matched to its member. The
// default date packs DOS fields with the year from 1980 in bits 9 and up, the month in bits 5 to 8
// and the day below them: 30, 6, 15 is 2010-06-15.
archive::ArchiveEntry Entry(const std::string& name, uint16_t date = (30 << 9) | (6 << 5) | 15, uint16_t time = 0) {
  archive::ArchiveEntry e;
  e.name = name;
  e.uncompressedSize = static_cast<uint32_t>(name.size());
  e.modDate = date;
  e.modTime = time;
  return e;
}

// Every file of the tree by path, and every folder.
struct Shown {
  std::map<std::string, size_t> files;  // path -> member
  std::vector<std::string> folders;
};

// Walks the tree recursively from `index`, checking each child's parent link, that its name is a
// safe single path part, and that Lookup of its full path returns that very node. Files are
// recorded by path and folders in visiting order.
void Walk(const mount::Tree& t, uint32_t index, const std::string& path, Shown& out) {
  const mount::Node& n = t.nodes[index];
  uint32_t subfolders = 0;
  for (size_t k = 0; k < n.children.size(); k++) {
    const mount::Node& c = t.nodes[n.children[k]];
    EXPECT_EQ(c.parent, index);
    EXPECT_FALSE(c.name.empty() || c.name == "." || c.name == ".." || c.name.find('/') != std::string::npos ||
                 c.name.find('\0') != std::string::npos)
        << "unsafe part \"" << c.name << "\" in " << path;
    // A strict less-than means siblings are sorted and no two share a name.
    if (k > 0) {
      EXPECT_LT(t.nodes[n.children[k - 1]].name, c.name);
    }
    const std::string p = path + "/" + c.name;
    EXPECT_EQ(mount::Lookup(t, p), &c);
    if (c.folder) {
      subfolders++;
      out.folders.push_back(p);
      Walk(t, n.children[k], p, out);
    } else {
      out.files[p] = c.member;
    }
  }
  // A node's subfolders field must equal the number of its children that are folders.
  EXPECT_EQ(n.subfolders, subfolders);
}

struct TreeCase {
  const char* name;
  std::vector<std::string> members;
  std::map<std::string, size_t> files;
  std::vector<std::string> folders;  // sorted as the walk meets them
  std::vector<mount::Renamed> renamed;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class Trees : public testing::TestWithParam<TreeCase> {};

TEST_P(Trees, MembersShowUnderSafePaths) {
  const TreeCase& c = GetParam();
  std::vector<archive::ArchiveEntry> members;
  for (const std::string& m : c.members) members.push_back(Entry(m));
  const mount::Tree t = mount::BuildTree(members);
  ASSERT_TRUE(t.nodes[0].folder);
  EXPECT_EQ(mount::Lookup(t, "/"), &t.nodes[0]);
  Shown shown;
  Walk(t, 0, "", shown);
  EXPECT_EQ(shown.files, c.files);
  EXPECT_EQ(shown.folders, c.folders);
  // Renamed members are compared in order, by member index and by the name shown.
  ASSERT_EQ(t.renamed.size(), c.renamed.size());
  for (size_t k = 0; k < c.renamed.size(); k++) {
    EXPECT_EQ(t.renamed[k].member, c.renamed[k].member);
    EXPECT_EQ(t.renamed[k].shownAs, c.renamed[k].shownAs);
  }
  // Each file reports the uncompressed size of the member it stands for.
  for (const auto& [path, member] : shown.files) EXPECT_EQ(mount::Lookup(t, path)->size, members[member].uncompressedSize);
  // The same archive shows the same way again.
  const mount::Tree again = mount::BuildTree(members);
  Shown second;
  Walk(again, 0, "", second);
  EXPECT_EQ(second.files, shown.files);
}

const std::string kNul("x\0y", 3);

// In the second case, members whose parts all drop away and that name files appear in renamed with
// an empty name and are not shown. Names ending in a slash only add folders. In the third, a
// literal "dup~2" clashes with the renamed second "dup" and becomes "dup~2~2". A file that shares
// its path with a folder gets the number, whichever comes first.
INSTANTIATE_TEST_SUITE_P(
    Cases, Trees,
    testing::Values(
        TreeCase{"plain paths and implied folders",
                 {"a.txt", "d/b.txt", "d/e/c.txt", "z/"},
                 {{"/a.txt", 0}, {"/d/b.txt", 1}, {"/d/e/c.txt", 2}},
                 {"/d", "/d/e", "/z"},
                 {}},
        TreeCase{"parts that cannot be a path are dropped",
                 {"/abs", "../up", "a/../b", "./c", "a//d", "..", "/", kNul, "../../", ""},
                 {{"/abs", 0}, {"/up", 1}, {"/a/b", 2}, {"/c", 3}, {"/a/d", 4}, {"/x_y", 7}},
                 {"/a"},
                 {{0, "abs"}, {1, "up"}, {2, "a/b"}, {3, "c"}, {4, "a/d"}, {5, ""}, {7, "x_y"}, {9, ""}}},
        TreeCase{"duplicates and files that are folders get a number",
                 {"dup", "f", "dup", "f/g", "dup~2", "h/", "h"},
                 {{"/dup", 0}, {"/f~2", 1}, {"/dup~2", 2}, {"/f/g", 3}, {"/dup~2~2", 4}, {"/h~2", 6}},
                 {"/f", "/h"},
                 {{1, "f~2"}, {2, "dup~2"}, {4, "dup~2~2"}, {6, "h~2"}}},
        TreeCase{"a dropped part that lands on a taken path",
                 {"a/b", "a//b", "/a/b"},
                 {{"/a/b", 0}, {"/a/b~2", 1}, {"/a/b~3", 2}},
                 {"/a"},
                 {{1, "a/b~2"}, {2, "a/b~3"}}}),
    [](const testing::TestParamInfo<TreeCase>& p) {
      // Non-alphanumeric characters become underscores, because test names may hold only letters,
      // digits and underscores.
      std::string n;
      for (char ch : std::string(p.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// A file takes its own time, and a folder without an entry takes the newest time beneath it. "/d"
// gets the newer time from "d/new", and the root gets that too, while "/d/e" holds only the older
// file.
TEST(Tree, TimesOfMembersAndFolders) {
  const uint16_t older = (40 << 9) | (1 << 5) | 2, newer = (41 << 9) | (3 << 5) | 4, own = (20 << 9) | (5 << 5) | 6;
  const mount::Tree t =
      mount::BuildTree({Entry("d/e/old", older, 100), Entry("d/new", newer, 200), Entry("k/", own, 300), Entry("k/x", newer)});
  EXPECT_EQ(mount::Lookup(t, "/d/e/old")->mtime, platform::UnpackDosDateTime(older, 100));
  EXPECT_EQ(mount::Lookup(t, "/d/e")->mtime, platform::UnpackDosDateTime(older, 100));
  EXPECT_EQ(mount::Lookup(t, "/d")->mtime, platform::UnpackDosDateTime(newer, 200));
  EXPECT_EQ(mount::Lookup(t, "/")->mtime, platform::UnpackDosDateTime(newer, 200));
  EXPECT_EQ(mount::Lookup(t, "/k")->mtime, platform::UnpackDosDateTime(own, 300)) << "a folder's own entry sets its time";
  EXPECT_EQ(mount::Lookup(t, "/nothing"), nullptr);
  // A trailing slash is not resolved to the folder.
  EXPECT_EQ(mount::Lookup(t, "/d/"), nullptr);
}

}  // namespace
