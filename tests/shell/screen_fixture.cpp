#include "screen_fixture.h"

#include <zlib.h>

#include <filesystem>

#include "platform/dirs.h"

namespace shell_test {

platform::KeyStroke Key(const std::string& name) {
  namespace keys = platform::keys;
  static const std::pair<const char*, platform::KeyStroke> kNamed[] = {
      {"Enter", keys::kEnter}, {"Esc", keys::kEsc},   {"Backspace", keys::kBackspace}, {"Tab", keys::kTab},
      {"Space", keys::kSpace}, {"Up", keys::kUp},     {"Down", keys::kDown},           {"Home", keys::kHome},
      {"End", keys::kEnd},     {"PgUp", keys::kPgUp}, {"PgDn", keys::kPgDn},           {"Left", keys::kLeft},
      {"F5", keys::kF5},
  };
  for (const auto& [n, key] : kNamed) {
    if (name == n) return key;
  }
  return {static_cast<uint8_t>(name[0]), 0};
}

std::string View::Text(int row, int column, int length) const {
  std::string s;
  for (int i = 0; i < length; ++i) s += static_cast<char>(cells[(row - 1) * 80 + column - 1 + i] & 0xFF);
  return s;
}

std::string View::Trimmed(int row, int column, int length) const {
  std::string s = Text(row, column, length);
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

bool View::AttrRun(int row, int column, int width, uint8_t attr) const {
  for (int c = column; c < column + width; ++c) {
    if (Attr(row, c) != attr) return false;
  }
  return true;
}

ScreenTest::ScreenTest() {
  EXPECT_TRUE(screen::InitScreen(scr, con));
  sh.screen = &scr;
  shell::StartUp(sh);
  sh.ScanPath = temp.File("scan.tmp");
  startDirectory = platform::CurrentDirectory();
  con.on_key_wait = [this](const platform::MemoryConsole& c) {
    View v;
    v.cells = c.Snapshot();
    v.cells.resize(25 * 80);
    v.cursorRow = static_cast<uint8_t>(c.CursorRow() + 1);
    v.cursorColumn = static_cast<uint8_t>(c.CursorColumn() + 1);
    v.cursorVisible = platform::CursorLookFor(c.VideoMode(), c.CursorStartLine(), c.CursorEndLine()) !=
                      platform::CursorLook::Hidden;
    views.push_back(std::move(v));
  };
}

ScreenTest::~ScreenTest() {
  archive::CloseArchive(sh.reader);
  platform::ChangeDirectory(startDirectory);
}

void ScreenTest::Press(const std::vector<std::string>& keys) {
  for (const std::string& k : keys) {
    platform::KeyStroke ks = Key(k);
    con.PushKey(ks.character, ks.scan);
  }
}

namespace {

void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
void PutBytes(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

}  // namespace

BuiltZip BuildZip(const std::vector<ZipMember>& members) {
  BuiltZip z;
  Bytes central;
  for (const ZipMember& m : members) {
    Bytes data = m.method == 8 ? testing_support::Deflate(m.content, m.options) : m.content;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, m.content.data(), static_cast<uInt>(m.content.size())));
    const uint32_t offset = static_cast<uint32_t>(z.bytes.size());
    const uint16_t flags = (m.utf8Name ? 0x0800 : 0) | (m.encrypted ? 0x0001 : 0);
    auto header = [&](Bytes& b, bool inCentral) {
      if (inCentral) Put16(b, 20);  // made by
      Put16(b, 20);
      Put16(b, flags);
      Put16(b, m.method);
      Put32(b, 0x5A215C00);
      Put32(b, crc);
      Put32(b, static_cast<uint32_t>(data.size()));
      Put32(b, static_cast<uint32_t>(m.content.size()));
      Put16(b, static_cast<uint32_t>(m.name.size()));
      Put16(b, 0);
    };
    Put32(z.bytes, 0x04034b50);
    header(z.bytes, false);
    PutBytes(z.bytes, m.name);
    z.bytes.insert(z.bytes.end(), data.begin(), data.end());

    Put32(central, 0x02014b50);
    header(central, true);
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, 0);  // external attributes
    Put32(central, offset);
    PutBytes(central, m.name);
    z.streams.push_back(std::move(data));
  }
  const uint32_t cdOffset = static_cast<uint32_t>(z.bytes.size());
  z.bytes.insert(z.bytes.end(), central.begin(), central.end());
  Put32(z.bytes, 0x06054b50);
  Put32(z.bytes, 0);
  Put16(z.bytes, static_cast<uint32_t>(members.size()));
  Put16(z.bytes, static_cast<uint32_t>(members.size()));
  Put32(z.bytes, static_cast<uint32_t>(central.size()));
  Put32(z.bytes, cdOffset);
  Put16(z.bytes, 0);
  return z;
}

ZipMember ManyBlocks(const std::string& name, size_t size, uint32_t seed, size_t flushEvery) {
  ZipMember m{name, testing_support::TextData(size, seed)};
  m.options.flushEvery = flushEvery;
  return m;
}

}  // namespace shell_test
