// The optimisation run: scans, seek-point screens, the name prompt and the
// OMZ file they leave behind.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "platform/dirs.h"
#include "screen_fixture.h"
#include "seek/seek.h"

namespace shell_test {
namespace {

namespace fs = std::filesystem;
using shell::AppState;
using testing_support::Boundary;
using testing_support::WriteFile;
using testing_support::ZlibBoundaries;

const char kKeyHelp[] = "ESC : Menu - SPACE : Mark - A : All - C : None - E : Every N MiB - F5 : Optimize";

// The item on the bar: the row (8 to 18) whose 60 cells are bright white on cyan.
int BarRow(const View& v) {
  int found = 0;
  for (int row = 8; row <= 18; ++row) {
    if (v.AttrRun(row, 11, 60, 0x3F)) found = found ? -1 : row;
  }
  return found;
}

// Sections of an OMZ file as (member name, the numbers of its points).
using Sections = std::vector<std::pair<std::string, std::vector<int>>>;

class RunTest : public ScreenTest {
 protected:
  RunTest() { EXPECT_EQ(platform::ChangeDirectory(temp.path), 0); }

  // Opens an archive of these members, as member selection leaves it, with
  // the members of `marked` (indexes) marked; `alter` may change its bytes.
  void Prepare(const std::vector<ZipMember>& members, const std::vector<int>& marked,
               const std::function<void(BuiltZip&)>& alter = {}) {
    archive::CloseArchive(sh.reader);
    BuiltZip z = BuildZip(members);
    if (alter) alter(z);
    boundaries.clear();
    for (const Bytes& stream : z.streams) boundaries.push_back(ZlibBoundaries(stream));
    const std::string path = File("archive.zip");
    WriteFile(path, z.bytes);
    ASSERT_EQ(archive::OpenArchive(sh.reader, path), 0);
    shell::ReleaseOptimizableList(sh);
    ASSERT_EQ(shell::BuildOptimizableList(sh), static_cast<int>(members.size()));
    for (int i : marked) sh.OptimizableList[i].method = shell::kMarkedMethod;
  }

  Sections ReadSections(const std::string& name) {
    seek::OmzFile f;
    EXPECT_FALSE(seek::OpenOmzFile(f, File(name)));
    seek::OmzIndex index;
    EXPECT_FALSE(seek::ReadOmzIndex(f, index));
    EXPECT_TRUE(index.Whole());
    Sections result;
    for (const seek::OmzSection& s : index.sections) {
      int member = 0;
      while (sh.OptimizableList[member].name != s.memberName) ++member;
      std::vector<int> points;
      for (const seek::SeekPointItem& e : s.points) {
        const seek::SeekPoint& r = e.point;
        // A point is known by where it stands in the output and in the input.
        const uint64_t out = uint64_t{r.uncompressedPos} + r.windowPos;
        const uint64_t bit = uint64_t{r.compressedPos} * 8 - r.bitCount;
        const std::vector<Boundary>& b = boundaries[member];
        int i = 0;
        while (i < static_cast<int>(b.size()) && (b[i].outPos != out || b[i].bitPos != bit)) ++i;
        points.push_back(i);
      }
      result.push_back({s.memberName, points});
    }
    return result;
  }

  std::vector<std::vector<Boundary>> boundaries;
};

std::vector<ZipMember> ThreeMembers() {
  return {ManyBlocks("one.txt", 150000, 1, 10000), ManyBlocks("dir/two.txt", 100000, 2, 20000),
          ManyBlocks("three.txt", 60000, 3, 20000)};
}

TEST_F(RunTest, SeekPointScreen) {
  Prepare(ThreeMembers(), {0});
  ASSERT_GE(boundaries[0].size(), 13u);
  const std::vector<uint16_t> before = con.Snapshot();
  Press({"Esc"});
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  EXPECT_EQ(con.Snapshot(), before);
  EXPECT_FALSE(sh.reader.ArchiveFile.IsOpen());
  EXPECT_FALSE(fs::exists(sh.ScanPath));

  const View& v = views[0];
  EXPECT_EQ(v.At(4, 10), 0x1FC9);
  EXPECT_EQ(v.At(22, 71), 0x1FBC);
  EXPECT_EQ(v.At(13, 71), 0x1FBA);
  EXPECT_EQ(v.Text(4, 36, 9), " one.txt ");
  EXPECT_TRUE(v.AttrRun(4, 36, 9, 0x1E));
  EXPECT_EQ(v.Trimmed(6, 11, 60), "       Comp. Pos.    UnComp. Pos.    Seek info size");
  EXPECT_TRUE(v.AttrRun(6, 18, 44, 0x1C));
  for (int c = 11; c <= 70; ++c) EXPECT_EQ(v.At(7, c), 0x1CCD);
  EXPECT_EQ(v.Trimmed(25, 1, 80), kKeyHelp);
  EXPECT_TRUE(v.AttrRun(25, 1, 80, 0x70));
  // Lines: the mark, then three right-aligned numbers; the second is the
  // window-aligned output position.
  EXPECT_EQ(BarRow(v), 8);
  EXPECT_EQ(v.Attr(8, 11), 0x3F);
  for (int row = 8; row <= 18; ++row) {
    const std::string line = v.Text(row, 11, 44);
    EXPECT_EQ(line.substr(0, 4), "[ ] ");
    const uint64_t upos = std::stoull(line.substr(14, 15));
    EXPECT_EQ(upos % 32768, 0u);
    EXPECT_LE(upos, boundaries[0][row - 8].outPos);
    EXPECT_GT(upos + 32768, boundaries[0][row - 8].outPos);
  }
  EXPECT_TRUE(v.AttrRun(9, 11, 44, 0x17));
  EXPECT_TRUE(v.AttrRun(9, 55, 16, 0x1F));
  for (int row = 19; row <= 21; ++row) EXPECT_EQ(v.Trimmed(row, 11, 60), "");
}

TEST_F(RunTest, ListScrollsWithTheBarOnTheLastLine) {
  Prepare(ThreeMembers(), {0});
  const int count = static_cast<int>(boundaries[0].size());
  std::vector<std::string> keys(11, "Down");
  keys.insert(keys.end(), {"Up", "Up"});
  keys.insert(keys.end(), count, "Down");  // to the last item and beyond
  keys.insert(keys.end(), {"Space", "Esc"});
  Press(keys);
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  auto firstLine = [&](size_t view) { return views[view].Text(8, 15, 40); };
  auto line = [&](size_t view, int row) { return views[view].Text(row, 15, 40); };
  const std::string item1 = line(0, 8), item2 = line(0, 9);
  EXPECT_EQ(firstLine(10), item1);  // cursor 11: the first page
  EXPECT_EQ(BarRow(views[10]), 18);
  EXPECT_EQ(firstLine(11), item2);  // 12: scrolled by one, bar on the last line
  EXPECT_EQ(BarRow(views[11]), 18);
  EXPECT_EQ(firstLine(12), item1);  // back to 11
  EXPECT_EQ(BarRow(views[12]), 18);
  EXPECT_EQ(BarRow(views[13]), 17);  // 10: only the bar moves
  // Space on the last item flips it and stays there.
  const View& last = views[views.size() - 1];
  EXPECT_EQ(BarRow(last), 18);
  EXPECT_EQ(last.Text(18, 11, 4), "[X] ");
  EXPECT_EQ(last.Text(17, 11, 4), "[ ] ");
  EXPECT_EQ(line(views.size() - 2, 18), last.Text(18, 15, 40));
}

TEST_F(RunTest, HomeEndAndPagesMoveOverTheList) {
  Prepare(ThreeMembers(), {0});
  const int count = static_cast<int>(boundaries[0].size());
  ASSERT_GE(count, 14);
  Press({"End", "Space", "Home", "PgDn", "PgDn", "PgUp", "Esc"});
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  ExpectAllKeysUsed();
  // Each item's line, from the first screen and the pages after it.
  auto item = [&](const View& v, int row) { return v.Text(row, 15, 40); };
  const View& end = views[1];
  EXPECT_EQ(BarRow(end), 18);
  EXPECT_EQ(end.Text(18, 11, 4), "[ ] ");
  EXPECT_EQ(views[2].Text(18, 11, 4), "[X] ");  // Space on the last item stays there
  EXPECT_EQ(item(views[3], 8), item(views[0], 8));  // Home: the first page again
  EXPECT_EQ(BarRow(views[3]), 8);
  EXPECT_EQ(BarRow(views[4]), 18);  // PgDn: item 12, one item scrolled off
  EXPECT_EQ(item(views[4], 8), item(views[0], 9));
  const int second = std::min(23, count);  // PgDn again
  EXPECT_EQ(BarRow(views[5]), 18);
  EXPECT_EQ(item(views[5], 18), item(end, 18 - (count - second)));
  EXPECT_EQ(BarRow(views[6]), second - 11 <= 11 ? 7 + second - 11 : 18);  // PgUp: 11 back
}

struct RunCase {
  const char* title;
  std::vector<int> marked;
  std::vector<std::string> keys;
  std::string omz;  // the file written, "" for none
  Sections sections;
};

TEST_F(RunTest, MarksNamesAndSections) {
  const RunCase cases[] = {
      {"two members, the name asked once",
       {0, 1},
       {"Down", "Space", "Down", "Down", "Space", "F5", "o", "u", "t", "Enter", "Space", "F5"},
       "out.omz",
       {{"one.txt", {1, 4}}, {"dir/two.txt", {0}}}},
      {"Esc on the second of three: the third is not scanned",
       {0, 1, 2},
       {"Space", "F5", "Enter", "Space", "Esc"},
       "default.omz",
       {{"one.txt", {0}}}},
      {"Esc on the first member writes nothing", {0, 2}, {"Space", "Esc"}, "", {}},
      {"an unmarked member is skipped", {2}, {"P", "Space", "F5", "a", ".", "b", "Enter"}, "a.b", {{"three.txt", {1}}}},
      // "?" is not F5, H and P are Up and Down; F5 without a mark is a red box.
      {"keys that share codes",
       {0},
       {"?", "F5", "k", "P", "P", "Space", "H", "H", "Space", "F5", "x", "Enter"},
       "x.omz",
       {{"one.txt", {1, 2}}}},
      {"Esc in the prompt keeps the marks, the name is asked again",
       {0},
       {"Space", "Space", "F5", "a", "Esc", "Up", "Space", "F5", "Enter"},
       "default.omz",
       {{"one.txt", {0}}}},
      {"a file that cannot be written: red box, then the prompt again with the name to correct",
       {0},
       {"Space", "F5", "n", "o", "/", "x", "Enter", "k", "Backspace", "Backspace", "Backspace", "g", "Enter"},
       "ng.omz",
       {{"one.txt", {0}}}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.title);
    for (const char* name : {"out.omz", "default.omz", "a.b", "x.omz", "ng.omz"}) fs::remove(File(name));
    views.clear();
    Prepare(ThreeMembers(), c.marked);
    sh.OmzName.clear();
    Press(c.keys);
    EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
    ExpectAllKeysUsed();
    EXPECT_FALSE(sh.reader.ArchiveFile.IsOpen());
    EXPECT_FALSE(fs::exists(sh.ScanPath));
    EXPECT_EQ(sh.OmzName, c.omz);
    int files = 0;
    for (const auto& e : fs::directory_iterator(temp.path)) files += e.path().filename() != "archive.zip";
    EXPECT_EQ(files, c.omz.empty() ? 0 : 1);
    if (!c.omz.empty()) {
      EXPECT_EQ(ReadSections(c.omz), c.sections);
    }
  }
}

// The points a run marks when told one every `every` bytes: each at least
// that far past the last one marked, or the member's start.
std::vector<int> EveryFar(const std::vector<Boundary>& points, uint64_t every) {
  std::vector<int> kept;
  uint64_t last = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    if (points[i].outPos < last + every) continue;
    kept.push_back(static_cast<int>(i));
    last = points[i].outPos;
  }
  return kept;
}

// A marks every point, C none; E asks for N (a fraction too) in a small
// window and marks one point every N MiB of output instead of the marks
// there were. Letters act as typed only (F7 and F9 share the codes of A and C).
TEST_F(RunTest, AllNoneAndEveryNMiB) {
  Prepare({ManyBlocks("big.txt", 7 * shell::kMiB / 2, 5, 128 * 1024)}, {0});
  const std::vector<Boundary>& points = boundaries[0];
  ASSERT_GE(points.size(), 20u);
  Press({"a", "F9", "C", "Space", "F7", "A", "c"});  // all, none; one, then all, none again
  Press({"E", "3", "Esc"});                          // Esc in the window changes nothing
  Press({"Space", "e", "x", "0", "F5", "Enter", "Backspace", "1", ".", ".", "5", "Enter"});  // every 1.5 MiB
  Press({"F5", "e", "Enter"});
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  ExpectAllKeysUsed();
  auto marks = [&](size_t view) {
    std::vector<int> m;
    for (int row = 8; row <= 18; ++row) m.push_back(views[view].Text(row, 11, 4) == "[X] ");
    return m;
  };
  const std::vector<int> all(11, 1), none(11, 0);
  std::vector<int> first(11, 0);
  first[0] = 1;
  EXPECT_EQ(marks(1), all);
  EXPECT_EQ(marks(2), all);  // F9
  EXPECT_EQ(marks(3), none);
  EXPECT_EQ(marks(4), first);
  EXPECT_EQ(marks(5), first);  // F7
  EXPECT_EQ(marks(6), all);
  EXPECT_EQ(marks(7), none);

  // The window over the list, its keys in the status row.
  const View& window = views[8];
  EXPECT_EQ(window.At(10, 24), 0x5FDA);
  EXPECT_EQ(window.At(14, 55), 0x5FD9);
  EXPECT_EQ(window.Text(10, 28, 24), "\xB4 Mark one point every \xC3");
  EXPECT_EQ(window.Text(12, 25, 30), "  Every        MiB of output  ");
  EXPECT_TRUE(window.AttrRun(12, 33, 6, 0x1E));
  EXPECT_TRUE(window.AttrRun(11, 25, 30, 0x5F));
  EXPECT_EQ(window.Trimmed(25, 1, 80),
            "ESC : Back - ENTER : Mark this member - F5 : Optimize this and all members left");
  EXPECT_TRUE(window.cursorVisible);
  EXPECT_EQ(window.cursorColumn, 33);
  EXPECT_EQ(views[9].Text(12, 33, 6), "3     ");
  EXPECT_EQ(views[9].Attr(12, 33), 0x1F);
  EXPECT_EQ(views[9].cursorColumn, 34);
  EXPECT_EQ(views[10].cells, views[7].cells);  // Esc: the list as it was
  EXPECT_FALSE(views[10].cursorVisible);

  // "x" types nothing, F5 and Enter on 0 do nothing, a second dot is
  // refused.
  const std::string typed[] = {"", "0", "0", "0", "", "1", "1.", "1.", "1.5"};
  for (size_t i = 0; i < std::size(typed); ++i) {
    EXPECT_EQ(views[13 + i].Trimmed(12, 33, 6), typed[i]) << "view " << 13 + i;
  }
  const std::vector<int> every = EveryFar(points, 3 * shell::kMiB / 2);
  ASSERT_GE(every.size(), 1u);
  ASSERT_GE(every[0], 11);
  EXPECT_EQ(marks(22), none);  // the mark from before is gone; the first kept is further down
  EXPECT_EQ(ReadSections("e.omz"), (Sections{{"big.txt", every}}));
}

// F5 in the window marks one point every N MiB in this member and every
// member after it, each written without its screen; a member that keeps no
// point gets no section, and a box at the end counts them. The main menu
// then names the file and its size.
TEST_F(RunTest, EveryNMiBForTheRestOfTheRun) {
  Prepare({ManyBlocks("big1.txt", 7 * shell::kMiB / 2, 5, 128 * 1024), ManyBlocks("small.txt", 150000, 1, 10000),
           ManyBlocks("big2.txt", 3 * shell::kMiB, 6, 100 * 1024), ManyBlocks("later.txt", 150000, 2, 10000)},
          {0, 1, 2});
  Press({"E", "1", "F5", "r", "Enter", "k"});
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  ExpectAllKeysUsed();
  ASSERT_EQ(views.size(), 6u);
  EXPECT_NE(views[5].Trimmed(13, 1, 80).find("NOTE : 1 MEMBER KEPT NO POINT AT THAT SPACING: NO SECTION"),
            std::string::npos);
  EXPECT_EQ(views[5].Attr(13, 40), 0x1F);
  EXPECT_EQ(ReadSections("r.omz"), (Sections{{"big1.txt", EveryFar(boundaries[0], shell::kMiB)},
                                             {"big2.txt", EveryFar(boundaries[2], shell::kMiB)}}));
  const uint64_t size = fs::file_size(File("r.omz"));
  EXPECT_EQ(sh.MenuNote, "Written: 2 sections to " + fs::canonical(temp.path).string() + "/r.omz (" +
                             std::to_string(size) + " bytes)");

  // The next run starts member by member again. Esc in the name prompt
  // after F5 in the window: back to the list, marked one point every N MiB.
  Prepare({ManyBlocks("big3.txt", 3 * shell::kMiB, 7, 200 * 1024), ManyBlocks("small.txt", 150000, 1, 10000)},
          {0, 1});
  sh.OmzName.clear();
  sh.MenuNote.clear();
  views.clear();
  Press({"Down", "E", "1", "F5", "Esc", "Esc"});
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  ExpectAllKeysUsed();
  ASSERT_EQ(views.size(), 6u);
  EXPECT_EQ(views[4].At(6, 9), 0x5FDA);  // the name prompt
  // The first page, before the window and after the prompt.
  const std::vector<int> every1 = EveryFar(boundaries[0], shell::kMiB);
  int marked = 0;
  for (int row = 8; row <= 18; ++row) {
    const int i = row - 8;
    const bool kept = std::find(every1.begin(), every1.end(), i) != every1.end();
    marked += kept;
    EXPECT_EQ(views[1].Text(row, 11, 4), "[ ] ");
    EXPECT_EQ(views[5].Text(row, 11, 4), kept ? "[X] " : "[ ] ") << row;
  }
  EXPECT_GE(marked, 1);
  EXPECT_TRUE(sh.MenuNote.empty());  // nothing written
  EXPECT_FALSE(fs::exists(File("default.omz")));
}

// The boxes and the prompt of the cases above, as drawn.
TEST_F(RunTest, RedBoxesAndThePromptOverTheList) {
  Prepare(ThreeMembers(), {0});
  Press({"F5", "k", "Space", "F5", "n", "o", "/", "x", "Enter", "k", "Esc", "Esc"});
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  ASSERT_EQ(views.size(), 12u);

  const View& noMark = views[1];
  EXPECT_EQ(noMark.At(11, 14), 0x4FC9);
  EXPECT_EQ(noMark.At(15, 65), 0x4FBC);
  EXPECT_EQ(noMark.Text(13, 19, 42), "ERROR : YOU HAVEN'T SELECTED ANY POSITION!");
  EXPECT_EQ(views[2].cells, views[0].cells);

  const View& prompt = views[4];
  EXPECT_EQ(prompt.At(6, 9), 0x5FDA);
  EXPECT_TRUE(prompt.cursorVisible);
  const View& failed = views[9];
  const std::string message = "ERROR : CAN'T WRITE OMZ FILE: NO SUCH FILE OR DIRECTORY!";
  EXPECT_EQ(failed.Text(13, 40 - static_cast<int>(message.size()) / 2, static_cast<int>(message.size())), message);
  EXPECT_EQ(failed.Attr(13, 40), 0x4F);
  EXPECT_EQ(failed.Char(11, 40 - static_cast<int>(message.size() + 4) / 2 - 1), 0xC9);
  // The prompt again, with the name as typed (and the cursor after it); Esc
  // leaves it with the mark still there.
  EXPECT_EQ(views[10].Trimmed(8, 11, 58), "no/x");
  EXPECT_EQ(views[10].cursorColumn, 15);
  EXPECT_EQ(views[10].At(6, 9), 0x5FDA);
  EXPECT_EQ(views[11].Text(8, 11, 4), "[X] ");
  EXPECT_FALSE(views[11].cursorVisible);
  EXPECT_TRUE(sh.OmzName.empty());
}

// A name that holds anything but an OMZ file (the archive itself, an empty
// file, a FIFO, a folder) is never written: a red box, then the prompt
// again with the name to correct, the marks kept.
TEST_F(RunTest, NotAnOmzFileIsNeverWritten) {
  Prepare(ThreeMembers(), {0});
  const Bytes archiveBytes = testing_support::ReadFile(File("archive.zip"));
  WriteFile(File("empty.omz"), {});
  ASSERT_EQ(::mkfifo(File("fifo.omz").c_str(), 0600), 0);
  fs::create_directory(File("dir.omz"));
  std::vector<std::string> keys = {"Space", "F5"};
  for (const std::string name : {"archive.zip", "empty.omz", "fifo.omz", "dir.omz"}) {
    for (char c : name) keys.push_back(std::string(1, c));
    keys.push_back("Enter");
    keys.push_back("k");  // the box
    keys.insert(keys.end(), name.size(), "Backspace");
  }
  keys.push_back("Esc");  // the prompt; the list again
  keys.push_back("Esc");
  Press(keys);
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  ExpectAllKeysUsed();
  const std::string message = "ERROR : CAN'T WRITE OMZ FILE: NOT AN OMZ FILE!";
  int boxes = 0;
  for (const View& v : views)
    boxes += v.Text(13, 40 - static_cast<int>(message.size()) / 2, static_cast<int>(message.size())) == message;
  EXPECT_EQ(boxes, 4);
  EXPECT_EQ(views.back().Text(8, 11, 4), "[X] ");  // the mark is still there
  EXPECT_EQ(testing_support::ReadFile(File("archive.zip")), archiveBytes);
  EXPECT_TRUE(testing_support::ReadFile(File("empty.omz")).empty());
  EXPECT_TRUE(fs::is_fifo(File("fifo.omz")));
  EXPECT_TRUE(fs::is_directory(File("dir.omz")));
  EXPECT_TRUE(sh.OmzName.empty());
}

// A section cut short by a killed run is cut off before the new one goes
// in, and a box says so.
TEST_F(RunTest, SectionCutShortIsRemovedAndNamed) {
  Prepare(ThreeMembers(), {0});
  const Bytes torn = {'O', 'M', 'Z', 'o', 'n', 'e', '.', 't', 'x', 't', 0, 0x10, 0x20};
  WriteFile(File("t.omz"), torn);
  Press({"Space", "F5", "t", "Enter", "k"});
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  ExpectAllKeysUsed();
  const std::string message = "WARNING : A SECTION CUT SHORT WAS REMOVED FROM THE OMZ FILE!";
  EXPECT_EQ(views.back().Text(13, 40 - static_cast<int>(message.size()) / 2, static_cast<int>(message.size())),
            message);
  EXPECT_EQ(ReadSections("t.omz"), (Sections{{"one.txt", {0}}}));
}

// Readers take a name for the first member of that name: a later member of
// the same name is named in a red box and gets no section.
TEST_F(RunTest, OnlyTheFirstMemberOfANameGetsASection) {
  Prepare({ManyBlocks("same.txt", 150000, 1, 10000), ManyBlocks("same.txt", 100000, 2, 20000)}, {0, 1});
  Press({"Space", "F5", "Enter", "k"});
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  ExpectAllKeysUsed();
  const std::string message = "ERROR : AN EARLIER MEMBER HAS THE NAME same.txt!";
  EXPECT_EQ(views.back().Text(13, 40 - static_cast<int>(message.size()) / 2, static_cast<int>(message.size())),
            message);
  EXPECT_EQ(ReadSections("default.omz"), (Sections{{"same.txt", {0}}}));
}

// A classic OMZ section ends its name within 256 bytes: a member with a
// longer name is named in a red box, cut, and gets no section.
TEST_F(RunTest, ANameTooLongForASectionIsNamedAndSkipped) {
  const std::string longName = std::string(280, 'L') + ".txt";
  Prepare({ManyBlocks(longName, 150000, 1, 10000), ManyBlocks("one.txt", 150000, 2, 10000)}, {0, 1});
  Press({"k", "Space", "F5", "Enter"});
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  ExpectAllKeysUsed();
  const std::string message = "ERROR : NAME TOO LONG FOR AN OMZ SECTION: " + longName.substr(0, 26) + "...!";
  ASSERT_EQ(message.size(), 72u);
  EXPECT_EQ(views[0].Text(13, 4, 72), message);
  EXPECT_EQ(ReadSections("default.omz"), (Sections{{"one.txt", {0}}}));
}

// Members of one block have no seek point: the run passes them over
// without a scan, all named in one box, and goes on with the others.
TEST_F(RunTest, MembersOfOneBlockArePassedOverWithOneNote) {
  // The second is damaged behind its first bit: a scan would find no seek
  // point and show a red box of its own.
  Prepare({{"flat.bin", Bytes(40000, 'a')}, {"flat2.bin", Bytes(50000, 'b')}, ManyBlocks("one.txt", 150000, 1, 10000)},
          {0, 1, 2}, [](BuiltZip& z) { z.bytes[z.dataOffsets[1] + 1] ^= 0xFF; });
  ASSERT_TRUE(boundaries[0].empty() && boundaries[1].empty());
  ASSERT_EQ(sh.OneBlock, (std::vector<bool>{true, true, false}));
  const std::vector<uint16_t> before = con.Snapshot();
  Press({"k", "Space", "F5", "Enter"});
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  ExpectAllKeysUsed();
  EXPECT_EQ(con.Snapshot(), before);
  ASSERT_EQ(views.size(), 4u);

  const View& box = views[0];
  const std::string message = "NOTE : 2 MEMBERS OF ONE BLOCK (NO SEEK POINTS) PASSED OVER";
  const int left = 40 - static_cast<int>(message.size()) / 2;
  EXPECT_EQ(box.Text(13, left, static_cast<int>(message.size())), message);
  EXPECT_TRUE(box.AttrRun(12, left - 2, static_cast<int>(message.size()) + 4, 0x1F));
  EXPECT_EQ(box.At(11, left - 3), 0x1FC9);
  EXPECT_EQ(views[1].Text(4, 36, 9), " one.txt ");
  EXPECT_EQ(ReadSections("default.omz"), (Sections{{"one.txt", {0}}}));

  // Only one of them marked: the box says one.
  Prepare({{"flat.bin", Bytes(40000, 'a')}, ManyBlocks("one.txt", 150000, 1, 10000)}, {0});
  views.clear();
  Press({"k"});
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_NE(views[0].Trimmed(13, 1, 80).find("NOTE : 1 MEMBER OF ONE BLOCK (NO SEEK POINTS) PASSED OVER"),
            std::string::npos);
}

// A member whose first block is not its last but whose scan still finds no
// seek point (damaged data): a red box names it and the run goes on.
TEST_F(RunTest, MemberWithoutSeekPointsIsNamedAndSkipped) {
  const std::string longName = std::string(60, 'L') + "/damaged-and-long.bin";
  // The first block is not the last, and of a type that does not exist.
  auto damage = [](BuiltZip& z) {
    for (int i : {0, 1}) z.bytes[z.dataOffsets[i]] = 0x06;
  };
  Prepare({{"bad.bin", Bytes(40000, 'a')}, {longName, Bytes(50000, 'b')}, ManyBlocks("one.txt", 150000, 1, 10000)},
          {0, 1, 2}, damage);
  ASSERT_EQ(sh.OneBlock, (std::vector<bool>{false, false, false}));
  const std::vector<uint16_t> before = con.Snapshot();
  Press({"k", "k", "Space", "F5", "Enter"});
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  ExpectAllKeysUsed();
  EXPECT_EQ(con.Snapshot(), before);
  ASSERT_EQ(views.size(), 5u);

  const View& box = views[0];
  const std::string message = "ERROR : NO SEEK POINTS IN bad.bin!";
  EXPECT_EQ(box.Text(13, 40 - static_cast<int>(message.size()) / 2, static_cast<int>(message.size())), message);
  EXPECT_EQ(box.At(11, 14), 0x4FC9);  // 50 columns wide, as the other boxes of this screen
  EXPECT_EQ(box.At(15, 65), 0x4FBC);
  EXPECT_EQ(box.At(10, 14), before[9 * 80 + 13]);  // over the screen of before
  // A long name is cut so that the message fits the widest box.
  const std::string cut = "ERROR : NO SEEK POINTS IN " + longName.substr(0, 42) + "...!";
  ASSERT_EQ(cut.size(), 72u);
  EXPECT_EQ(views[1].Text(13, 4, 72), cut);
  EXPECT_EQ(views[1].At(11, 1), 0x4FC9);
  EXPECT_EQ(views[1].At(15, 78), 0x4FBC);
  // Then the next member's list.
  EXPECT_EQ(views[2].Text(4, 36, 9), " one.txt ");
  EXPECT_EQ(ReadSections("default.omz"), (Sections{{"one.txt", {0}}}));
}

// A long member name is cut on the top frame line, between its corners.
TEST_F(RunTest, LongNameIsCutInTheTitle) {
  const std::string name = "jdk/src/java.base/share/classes/com/sun/crypto/provider/" + std::string(16, 'J') + ".java";
  ASSERT_EQ(name.size(), 77u);
  Prepare({ManyBlocks(name, 100000, 2, 20000)}, {0});
  Press({"Esc"});
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  const View& v = views[0];
  EXPECT_EQ(v.Text(4, 11, 59), " " + name.substr(0, 54) + "... ");
  EXPECT_TRUE(v.AttrRun(4, 11, 59, 0x1E));
  EXPECT_EQ(v.At(4, 10), 0x1FC9);
  EXPECT_EQ(v.At(4, 70), 0x1FCD);
  EXPECT_EQ(v.At(4, 71), 0x1FBB);
}

TEST_F(RunTest, ScanFileThatCannotBeMadeEndsTheRun) {
  Prepare(ThreeMembers(), {0, 1});
  sh.ScanPath = File("no/such/dir/scan.tmp");
  const std::vector<uint16_t> before = con.Snapshot();
  Press({"k"});  // the box; the second member is not scanned
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  EXPECT_EQ(con.Snapshot(), before);
  EXPECT_FALSE(sh.reader.ArchiveFile.IsOpen());
  ASSERT_EQ(views.size(), 1u);
  const std::string message = "ERROR : CAN'T WRITE TEMP FILE: NO SUCH FILE OR DIRECTORY!";
  EXPECT_EQ(views[0].Text(13, 40 - static_cast<int>(message.size()) / 2, static_cast<int>(message.size())), message);
  EXPECT_EQ(views[0].Attr(12, 40), 0x4F);
}

// A TEMP so long that the scan file's name passes 255 bytes: the scan is
// refused, and the file a cut name would give is never touched.
TEST_F(RunTest, ScanFileNameTooLongIsNeverCut) {
  Prepare(ThreeMembers(), {0});
  std::string dir = temp.path;
  while (dir.size() < 250) {
    dir += "/" + std::string(std::min<size_t>(100, 249 - dir.size()), 'd');
    ASSERT_TRUE(fs::create_directory(dir));
  }
  ASSERT_EQ(dir.size(), 250u);
  sh.ScanPath = shell::MakeScanPath(dir);
  const std::string cut = sh.ScanPath.substr(0, shell::kMaxPath);
  ASSERT_EQ(cut, dir + "/~$TE");
  WriteFile(cut, {'k', 'e', 'e', 'p'});
  Press({"k"});
  EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
  ASSERT_EQ(views.size(), 1u);
  const std::string message = "ERROR : CAN'T WRITE TEMP FILE: FILE NAME TOO LONG!";
  EXPECT_EQ(views[0].Text(13, 40 - static_cast<int>(message.size()) / 2, static_cast<int>(message.size())), message);
  EXPECT_EQ(testing_support::ReadFile(cut), Bytes({'k', 'e', 'e', 'p'}));
}

// A scan that takes a while shows a box with the member's name and how far
// it has come; the box is gone before the list is drawn.
TEST_F(RunTest, LongScanShowsItsProgress) {
  ZipMember big = ManyBlocks("big.txt", 400000, 7, 50000);
  std::map<int, std::vector<View>> seen;  // what the terminal showed during the scan, per clock step
  std::vector<View> firstWait;
  for (int step : {0, 300}) {
    Prepare({big}, {0});
    uint64_t now = 0;
    int presents = con.presents;
    sh.clock = [&, step] {
      now += step;
      if (con.presents != presents) {
        presents = con.presents;
        View v;
        v.cells = con.Snapshot();
        v.cells.resize(25 * 80);
        seen[step].push_back(v);
      }
      return now;
    };
    views.clear();
    Press({"Esc"});
    const int polls = con.polls;
    EXPECT_EQ(shell::OptimizeMembers(sh), AppState::MainMenu);
    firstWait.push_back(views[0]);
    // The console is polled all through the scan, box or no box, so that a
    // resized terminal comes back at once.
    EXPECT_GE(con.polls - polls, 10) << "clock step " << step;
  }
  EXPECT_TRUE(seen[0].empty());
  ASSERT_GE(seen[300].size(), 3u);
  int last = -1;
  for (const View& v : seen[300]) {
    EXPECT_EQ(v.Text(11, 36, 9), " big.txt ");
    EXPECT_EQ(v.At(11, 19), 0x1FC9);
    EXPECT_EQ(v.Trimmed(12, 20, 40), "        Scanning for seek points");
    const std::string shown = v.Trimmed(14, 20, 40);
    const int percent = std::stoi(shown);
    EXPECT_EQ(shown.substr(shown.size() - 2), " %");
    EXPECT_GT(percent, last);
    EXPECT_LE(percent, 100);
    last = percent;
    int filled = 0;
    for (int c = 22; c < 58; ++c) filled += v.Char(13, c) == 0xDB;
    EXPECT_EQ(filled, percent * 36 / 100);
  }
  EXPECT_EQ(firstWait[1].cells, firstWait[0].cells);
}

}  // namespace
}  // namespace shell_test
