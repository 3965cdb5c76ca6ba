// The Edit OMZ screens: the chooser of OMZ files, the list of a file's
// sections, and the file each removal or thinning leaves behind.
#include <filesystem>

#include "platform/dirs.h"
#include "screen_fixture.h"
#include "seek/seek.h"
#include "support/seek_support.h"

namespace shell_test {
namespace {

namespace fs = std::filesystem;
using shell::AppState;
using testing_support::MarkedKept;
using testing_support::ReadFile;
using testing_support::WriteFile;

const char kChooserHelp[] = "ESC : Main menu - ENTER : Open folder or OMZ file - a..z : Jump to a name";
const char kKeyHelp[] = "ESC : Main menu - R : Remove section - T : Thin to one point every N MiB";
const char kThinHelp[] = "ESC : Back - ENTER : Thin the section";
constexpr uint64_t kTenthMiB = 104858;  // 0.1 MiB, rounded

// An archive of two members of many blocks, their scans kept, and OMZ
// files made of them: points.omz (classic: one.txt, two.txt, every point)
// and two.dat (OMZ 2, named like no OMZ file: one.txt), beside a text
// file and a folder.
class EditTest : public ScreenTest {
 protected:
  EditTest() {
    top = fs::canonical(temp.path).string();
    WriteFile(top + "/a.zip", BuildZip({ManyBlocks("one.txt", 300000, 1, 6000), ManyBlocks("two.txt", 200000, 2, 5000)}).bytes);
    EXPECT_FALSE(archive::OpenZip(zip, top + "/a.zip"));
    for (int i = 0; i < 2; ++i) {
      const archive::ArchiveEntry& m = zip.members[static_cast<size_t>(i)];
      EXPECT_EQ(seek::ScanMember(scans[i], {.member = archive::DataOf(zip, m),
                                            .output = seek::CountOnly(m.uncompressedSize),
                                            .scanFileName = top + "/scan" + std::to_string(i)}),
                seek::ScanResult::Done);
      EXPECT_FALSE(seek::LoadSeekPoints(scans[i].recorder, points[i]));
    }
    Classic(top + "/points.omz", 0, 0);
    Classic(top + "/points.omz", 1, 0);
    Omz2(top + "/two.dat", 0, 0);
    WriteFile(top + "/notes.txt", Bytes{'O', 'K', '\n'});
    fs::create_directory(top + "/sub");
    EXPECT_EQ(platform::ChangeDirectory(top), 0);
  }

  // Member i's points that thinning by `every` keeps, marked.
  std::vector<seek::SeekPointItem> Kept(int i, uint64_t every) const { return MarkedKept(points[i], every); }
  void Classic(const std::string& path, int i, uint64_t every) {
    ASSERT_FALSE(seek::WriteOmzSection(path, zip.members[static_cast<size_t>(i)].name, scans[i].recorder.scanFile,
                                       Kept(i, every)));
  }
  void Omz2(const std::string& path, int i, uint64_t every) {
    const archive::ArchiveEntry& m = zip.members[static_cast<size_t>(i)];
    seek::Omz2Append a;
    ASSERT_FALSE(seek::AppendOmz2Section(a, path, m.name, archive::DataOf(zip, m), seek::FingerprintOf(m),
                                         scans[i].recorder.scanFile, Kept(i, every), {}));
  }

  // The sections screen on `file` with these keys; the screen is as it was
  // afterwards.
  void Edit(const std::string& file, const std::vector<std::string>& keys) {
    sh.EditPath = top + "/" + file;
    const std::vector<uint16_t> before = con.Snapshot();
    Press(keys);
    EXPECT_EQ(shell::EditOmzSections(sh), AppState::MainMenu);
    EXPECT_EQ(con.Snapshot(), before);
    ExpectAllKeysUsed();
  }

  // The text of the box centred on row 13 at a key wait.
  static std::string Box(const View& v) {
    const std::string row = v.Text(13, 1, 80);
    // The frame nearest column 40 on either side: the box's, not the window's under it.
    const size_t left = row.rfind('\xBA', 39), right = row.find('\xBA', 39);
    if (left == std::string::npos || right == std::string::npos) return "";
    std::string text = row.substr(left + 1, right - left - 1);
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  }

  std::string top;
  archive::ArchiveReader zip;
  seek::Scanner scans[2];
  std::vector<seek::SeekPointItem> points[2];
};

TEST_F(EditTest, ChooserListsOmzFilesByTheirBytes) {
  Press({"Down", "Down", "Down", "Enter"});
  EXPECT_EQ(shell::ChooseOmzFile(sh), AppState::OmzSections);
  EXPECT_EQ(sh.EditPath, top + "/two.dat");
  EXPECT_TRUE(sh.ArchivePath.empty());
  const View& v = views[0];
  const std::string listed[] = {"[..]", "points.omz", "[sub]", "two.dat", ""};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(v.Trimmed(8 + i, 11, 55), listed[i]) << "row " << 8 + i;
  EXPECT_EQ(v.Trimmed(25, 1, 80), kChooserHelp);
  EXPECT_EQ(v.Trimmed(20, 10, 60), top);
}

TEST_F(EditTest, ListsTheSections) {
  Edit("points.omz", {"Down", "Esc"});
  ASSERT_EQ(views.size(), 2u);
  const View& v = views[0];
  EXPECT_EQ(v.At(4, 10), 0x1FC9);
  EXPECT_EQ(v.At(22, 71), 0x1FBC);
  EXPECT_EQ(v.Text(4, 34, 12), " points.omz ");
  EXPECT_TRUE(v.AttrRun(4, 34, 12, 0x1E));
  EXPECT_EQ(v.Trimmed(6, 11, 60), "Member                           Points        Size Format");
  EXPECT_TRUE(v.AttrRun(6, 11, 58, 0x1C));
  for (int c = 11; c <= 70; ++c) EXPECT_EQ(v.At(7, c), 0x1CCD);
  // Each section's bytes: from its start to the next one's, or the end.
  seek::OmzFile f;
  ASSERT_FALSE(seek::OpenOmzFile(f, top + "/points.omz"));
  seek::OmzIndex index;
  ASSERT_FALSE(seek::ReadOmzIndex(f, index));
  const uint64_t size = fs::file_size(top + "/points.omz");
  const uint64_t bytes[] = {index.sections[1].offset - 3, size - index.sections[1].offset};
  for (int i = 0; i < 2; ++i) {
    char line[61];
    std::snprintf(line, sizeof line, "%-30s %8zu %11llu classic", i ? "two.txt" : "one.txt", points[i].size(),
                  static_cast<unsigned long long>(bytes[i]));
    EXPECT_EQ(v.Trimmed(8 + i, 11, 60), line);
  }
  EXPECT_EQ(v.Trimmed(10, 11, 60), "");
  EXPECT_TRUE(v.AttrRun(8, 11, 60, 0x3F));
  EXPECT_TRUE(v.AttrRun(9, 11, 59, 0x17));
  EXPECT_EQ(v.Trimmed(20, 11, 60), "one.txt");
  EXPECT_EQ(v.Trimmed(21, 11, 60), "classic file: 2 sections, " + std::to_string(size) + " bytes");
  EXPECT_EQ(v.Trimmed(25, 1, 80), kKeyHelp);
  EXPECT_TRUE(v.AttrRun(25, 1, 80, 0x70));
  EXPECT_TRUE(views[1].AttrRun(9, 11, 60, 0x3F));
  EXPECT_EQ(views[1].Trimmed(20, 11, 60), "two.txt");
}

// A long member name keeps its end in the list, and shows whole below it.
TEST_F(EditTest, ALongNameKeepsItsEnd) {
  const std::string name = "java.base/share/classes/java/util/concurrent/ConcurrentHashMap.java";
  ASSERT_FALSE(seek::WriteOmzSection(top + "/long.omz", name, scans[0].recorder.scanFile, Kept(0, 0)));
  Edit("long.omz", {"Esc"});
  EXPECT_EQ(views[0].Text(8, 11, 31), "..." + name.substr(name.size() - 27) + " ");
  EXPECT_EQ(views[0].Trimmed(20, 11, 60), name.substr(0, 57) + "...");
}

// R asks first; only Y removes. The file is then the one the writer makes
// of what is left, and the list shows it.
TEST_F(EditTest, RemovesASectionWhenTheAnswerIsYes) {
  Edit("points.omz", {"r", "n", "Down", "R", "F5", "r", "y", "x", "Esc"});
  Classic(top + "/want.omz", 0, 0);
  EXPECT_EQ(ReadFile(top + "/points.omz"), ReadFile(top + "/want.omz"));
  ASSERT_EQ(views.size(), 9u);
  EXPECT_EQ(Box(views[1]), "REMOVE THE SECTION OF one.txt? Y : YES - ANY OTHER KEY : NO");
  EXPECT_EQ(Box(views[4]), "REMOVE THE SECTION OF two.txt? Y : YES - ANY OTHER KEY : NO");
  EXPECT_EQ(Box(views[7]), "NOTE : SECTION REMOVED; THE FILE HAS NOW " +
                               std::to_string(fs::file_size(top + "/points.omz")) + " BYTES");
  EXPECT_EQ(views[7].Attr(13, 40), 0x1F);
  // Before the last answer the list had both; after it, one.
  EXPECT_EQ(views[5].Trimmed(9, 11, 7), "two.txt");
  EXPECT_EQ(views[8].Trimmed(8, 11, 7), "one.txt");
  EXPECT_EQ(views[8].Trimmed(9, 11, 60), "");
  EXPECT_TRUE(views[8].AttrRun(8, 11, 60, 0x3F));
  EXPECT_EQ(views[8].Trimmed(21, 11, 60).substr(0, 25), "classic file: 1 section, ");
}

// T asks for N; the section keeps a point every N MiB, as the seek-point
// screen marks them. Esc there, or 0, changes nothing.
TEST_F(EditTest, ThinsASectionToOnePointEveryNMiB) {
  const Bytes whole = ReadFile(top + "/points.omz");
  Edit("points.omz", {"t", "Esc", "T", "0", "Enter", "F5", "Esc", "Esc"});
  EXPECT_EQ(ReadFile(top + "/points.omz"), whole);
  EXPECT_EQ(views[1].Trimmed(25, 1, 80), kThinHelp);
  EXPECT_EQ(views[1].Text(10, 28, 24), "\xB4 Keep one point every \xC3");
  EXPECT_EQ(views[5].Text(12, 33, 1), "0");  // Enter on 0 and F5 leave the window open

  views.clear();
  Edit("points.omz", {"t", "0", ".", "1", "Enter", "x", "Esc"});
  Classic(top + "/want.omz", 0, kTenthMiB);
  Classic(top + "/want.omz", 1, 0);
  EXPECT_EQ(ReadFile(top + "/points.omz"), ReadFile(top + "/want.omz"));
  ASSERT_EQ(views.size(), 7u);
  const size_t kept = Kept(0, kTenthMiB).size();
  ASSERT_LT(kept, points[0].size());
  EXPECT_EQ(Box(views[5]), "NOTE : " + std::to_string(points[0].size()) + " POINTS THINNED TO " +
                               std::to_string(kept) + "; THE FILE HAS NOW " +
                               std::to_string(fs::file_size(top + "/points.omz")) + " BYTES");
  EXPECT_EQ(std::stoul(views[6].Text(8, 11, 60).substr(31, 8)), kept);
}

// An OMZ 2 section is thinned from its member's bytes: the archive is
// chosen in the archive chooser (Esc there changes nothing), and the new
// file is the one the OMZ 2 writer makes of the points kept.
TEST_F(EditTest, ThinsAnOmz2SectionFromTheArchiveChosen) {
  const Bytes whole = ReadFile(top + "/two.dat");
  Edit("two.dat", {"t", "0", ".", "1", "Enter", "x", "Esc", "Esc"});
  EXPECT_EQ(ReadFile(top + "/two.dat"), whole);
  EXPECT_EQ(Box(views[5]), "NOTE : AN OMZ 2 SECTION IS THINNED FROM ITS MEMBER: CHOOSE ITS ARCHIVE");
  EXPECT_EQ(views[6].Trimmed(25, 1, 80), "ESC : Main menu - ENTER : Open folder or archive - a..z : Jump to a name");
  EXPECT_TRUE(sh.ArchivePath.empty());

  views.clear();
  Edit("two.dat", {"t", "0", ".", "1", "Enter", "x", "a", "Enter", "x", "Esc"});
  Omz2(top + "/want.omz", 0, kTenthMiB);
  EXPECT_EQ(ReadFile(top + "/two.dat"), ReadFile(top + "/want.omz"));
  EXPECT_EQ(views[7].Trimmed(21, 10, 60), "a.zip");
  EXPECT_EQ(Box(views[8]).substr(0, 7), "NOTE : ");
  EXPECT_EQ(views[9].Text(8, 11, 60).substr(52, 5), "OMZ 2");
  EXPECT_EQ(std::stoul(views[9].Text(8, 11, 60).substr(31, 8)), Kept(0, kTenthMiB).size());
  EXPECT_FALSE(sh.reader.ArchiveFile.IsOpen());
  EXPECT_TRUE(sh.ArchivePath.empty());
}

TEST_F(EditTest, WhatCannotBeEditedIsSaid) {
  WriteFile(top + "/empty.omz", Bytes{'O', 'M', 'Z'});
  Edit("empty.omz", {"x"});
  EXPECT_EQ(Box(views[0]), "ERROR : NO SECTIONS IN THIS OMZ FILE!");
  EXPECT_EQ(views[0].Attr(13, 40), 0x4F);

  views.clear();
  Edit("gone.omz", {"x"});
  EXPECT_EQ(Box(views[0]), "ERROR : CAN'T READ OMZ FILE: NO SUCH FILE OR DIRECTORY!");

  // Damage in the second section: the first is listed, and the file is
  // never written.
  Bytes damaged = ReadFile(top + "/points.omz");
  seek::OmzFile f;
  ASSERT_FALSE(seek::OpenOmzFile(f, top + "/points.omz"));
  seek::OmzIndex index;
  ASSERT_FALSE(seek::ReadOmzIndex(f, index));
  damaged[index.sections[1].points[0].infoOffset - 16 + 11] = 0x80;  // a bit state never has that
  WriteFile(top + "/points.omz", damaged);
  views.clear();
  Edit("points.omz", {"r", "y", "x", "Esc"});
  EXPECT_EQ(ReadFile(top + "/points.omz"), damaged);
  EXPECT_EQ(views[0].Trimmed(9, 11, 60), "");
  EXPECT_NE(views[0].Trimmed(21, 11, 60).find("; damaged at " + std::to_string(index.sections[1].offset)),
            std::string::npos);
  EXPECT_EQ(Box(views[2]), "ERROR : CAN'T REWRITE OMZ FILE: DAMAGED OMZ FILE!");
}

// From the main menu: Edit OMZ, a file, its sections, and back.
TEST_F(EditTest, TheMainMenuLeadsThere) {
  shell::StartUp(sh);
  views.clear();
  Press({"Down", "Enter", "Down", "Enter", "Esc", "Esc"});
  shell::RunStateLoop(sh);
  ASSERT_EQ(views.size(), 6u);
  const std::string rows[] = {"Select a ZIP file to process", "Edit an existing OptiMiZation file", kChooserHelp,
                              kChooserHelp, kKeyHelp, "Select a ZIP file to process"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(views[i].Trimmed(25, 1, 80), rows[i]) << i;
  EXPECT_EQ(views[4].Text(4, 34, 12), " points.omz ");
  EXPECT_TRUE(sh.EditPath.empty());
  EXPECT_EQ(sh.CurrentState, AppState::Quit);
}

}  // namespace
}  // namespace shell_test
