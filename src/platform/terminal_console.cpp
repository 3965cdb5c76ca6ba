#include "platform/terminal_console.h"

#include <curses.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/cp437.h"
#include "platform/process.h"

namespace platform {

// ---------------------------------------------------------------------------
// Attributes

namespace {
// PC colour numbers (blue is 1, red 4) to ANSI ones (red is 1, blue 4).
constexpr int kAnsiOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};
}  // namespace

CellStyle StyleFor(uint8_t attr, Palette palette) {
  CellStyle s;
  int fg = attr & 0x07;
  int bg = (attr >> 4) & 0x07;
  bool bright = (attr & 0x08) != 0;
  s.blink = (attr & 0x80) != 0;
  if (palette == Palette::Mono) {
    // Text and paper only. Text in its background's colour stays hidden
    // (0x00, 0x77); grey paper is reversed (0x70, the status row), and so is
    // white text on a colour other than black and blue, which is how the
    // selection bars and the boxes are drawn; everything else is plain.
    // Bright text is bold, blue text underlined.
    s.foreground = 7;
    s.background = 0;
    if ((attr & 0x0F) == bg) {
      s.blank = true;
      return s;
    }
    s.reverse = bg == 7 || (bg >= 2 && fg == 7);
    s.underline = !s.reverse && fg == 1;
    s.bold = bright;
    return s;
  }
  s.background = kAnsiOf[bg];
  s.foreground = kAnsiOf[fg];
  if (bright) {
    if (palette == Palette::Sixteen) {
      s.foreground += 8;
    } else {
      s.bold = true;
    }
  }
  return s;
}

// ---------------------------------------------------------------------------
// Keys

namespace {

// Scan codes of a US keyboard, by row of keys; shifted forms share them.
struct ScanRow {
  const char* keys;
  uint8_t first;
};
constexpr ScanRow kScanRows[] = {
    {"1234567890-=", 0x02}, {"qwertyuiop[]", 0x10}, {"asdfghjkl;'`", 0x1E}, {"\\zxcvbnm,./", 0x2B},
    {"!@#$%^&*()_+", 0x02}, {"QWERTYUIOP{}", 0x10}, {"ASDFGHJKL:\"~", 0x1E}, {"|ZXCVBNM<>?", 0x2B},
};

uint8_t ScanOf(char c) {
  if (c == static_cast<char>(keys::kSpace.character)) return keys::kSpace.scan;
  for (const ScanRow& row : kScanRows) {
    if (const char* p = std::strchr(row.keys, c)) return static_cast<uint8_t>(row.first + (p - row.keys));
  }
  return 0;
}

}  // namespace

std::optional<KeyStroke> KeyForCharacter(char32_t ch) {
  constexpr char32_t kDel = 0x7F;  // what most terminals send for Backspace
  if (ch == keys::kBackspace.character || ch == kDel) return keys::kBackspace;
  for (const KeyStroke& k : {keys::kTab, keys::kEnter, keys::kEsc}) {
    if (ch == k.character) return k;
  }
  if (ch == 0) return std::nullopt;  // would pass for a key without a character
  if (ch < ' ') {
    // Ctrl+letter: the letter's key.
    uint8_t scan = ch <= 'z' - 'a' + 1 ? ScanOf(static_cast<char>('a' + ch - 1)) : 0;
    return KeyStroke{static_cast<uint8_t>(ch), scan};
  }
  if (ch < kDel) return KeyStroke{static_cast<uint8_t>(ch), ScanOf(static_cast<char>(ch))};
  int code = UnicodeToCp437(ch);
  if (code < 0x80) return std::nullopt;
  return KeyStroke{static_cast<uint8_t>(code), 0};
}

// Escape sequences of the usual terminals. curses knows only those of the
// terminal TERM names, and a terminal often sends another's (TERM=linux
// inside tmux gets tmux's own):
//   CSI n ~        1 Home, 2 Insert, 3 Delete, 4 End, 5 PgUp, 6 PgDn, 7 Home
//                  and 8 End (rxvt), 11-15 F1-F5 (rxvt, vt220), 17-21 F6-F10,
//                  23 F11, 24 F12; "n;m" adds a modifier m; rxvt ends
//                  modified keys in $, ^ or @ instead of ~
//   CSI letter     A B C D cursor keys (a b c d shifted, rxvt), H Home, F End,
//                  E and G keypad 5, Z Shift+Tab, P Q R S F1-F4 (with a
//                  modifier, xterm: CSI 1;5P)
//   SS3 letter     (ESC O) the same letters in application mode, M keypad Enter
//   CSI [ letter   A-E: F1-F5 of the Linux console
std::optional<KeyStroke> KeyForSequence(std::string_view seq) {
  if (seq.size() < 2 || (seq[0] != '[' && seq[0] != 'O')) return std::nullopt;
  const bool csi = seq[0] == '[';
  if (csi && seq[1] == '[') {
    if (seq.size() == 3 && seq[2] >= 'A' && seq[2] <= 'E') return keys::FunctionKey(seq[2] - 'A' + 1);
    return std::nullopt;
  }
  const char last = seq.back();
  const std::string_view params = seq.substr(1, seq.size() - 2);
  if (params.find_first_not_of("0123456789;") != std::string_view::npos) return std::nullopt;
  if (last == '~' || last == '$' || last == '^' || last == '@') {
    if (!csi) return std::nullopt;
    int n = 0;
    for (size_t i = 0; i < params.size() && params[i] != ';' && n < 100; ++i) n = n * 10 + (params[i] - '0');
    if (n >= 11 && n <= 15) return keys::FunctionKey(n - 10);
    if (n >= 17 && n <= 21) return keys::FunctionKey(n - 11);
    if (n == 23 || n == 24) return keys::FunctionKey(n - 12);
    switch (n) {
      case 1:
      case 7: return keys::kHome;
      case 2: return keys::kInsert;
      case 3: return keys::kDelete;
      case 4:
      case 8: return keys::kEnd;
      case 5: return keys::kPgUp;
      case 6: return keys::kPgDn;
      default: return std::nullopt;
    }
  }
  switch (last) {
    case 'A':
    case 'a': return keys::kUp;
    case 'B':
    case 'b': return keys::kDown;
    case 'C':
    case 'c': return keys::kRight;
    case 'D':
    case 'd': return keys::kLeft;
    case 'H': return keys::kHome;
    case 'F': return keys::kEnd;
    case 'E':
    case 'G': return keys::kCentre;
    case 'P':
    case 'Q':
    case 'R':
    case 'S': return keys::FunctionKey(last - 'P' + 1);
    case 'Z': return csi ? std::optional<KeyStroke>(keys::kShiftTab) : std::nullopt;
    case 'M': return csi ? std::nullopt : std::optional<KeyStroke>(keys::kEnter);
    default: return std::nullopt;
  }
}

namespace {

// The longest escape sequence read whole; anything longer is dropped.
constexpr int kMaxSequence = 16;

std::optional<KeyStroke> KeyForCursesCode(wint_t code) {
  for (int n = 1; n <= keys::kFunctionKeys; ++n) {
    if (code == static_cast<wint_t>(KEY_F(n))) return keys::FunctionKey(n);
  }
  switch (code) {
    case KEY_UP: return keys::kUp;
    case KEY_DOWN: return keys::kDown;
    case KEY_LEFT: return keys::kLeft;
    case KEY_RIGHT: return keys::kRight;
    case KEY_HOME:
    case KEY_A1:
    case KEY_FIND: return keys::kHome;
    case KEY_END:
    case KEY_C1:
    case KEY_SELECT: return keys::kEnd;
    case KEY_PPAGE:
    case KEY_A3: return keys::kPgUp;
    case KEY_NPAGE:
    case KEY_C3: return keys::kPgDn;
    case KEY_B2: return keys::kCentre;
    case KEY_IC: return keys::kInsert;
    case KEY_DC: return keys::kDelete;
    case KEY_BTAB: return keys::kShiftTab;
    case KEY_BACKSPACE: return keys::kBackspace;
    case KEY_ENTER: return keys::kEnter;
    default: return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Characters on a terminal without UTF-8: lines from the terminal's own
// line-drawing set, the rest of the page as '?'.

chtype NarrowGlyph(uint8_t code) {
  if (code >= 0x20 && code < 0x7F) return code;
  switch (code) {
    case 0x00:
    case 0xFF: return ' ';
    case 0xB3:
    case 0xBA: return ACS_VLINE;
    case 0xC4:
    case 0xCD: return ACS_HLINE;
    case 0xDA:
    case 0xC9:
    case 0xD5:
    case 0xD6: return ACS_ULCORNER;
    case 0xBF:
    case 0xBB:
    case 0xB8:
    case 0xB7: return ACS_URCORNER;
    case 0xC0:
    case 0xC8:
    case 0xD4:
    case 0xD3: return ACS_LLCORNER;
    case 0xD9:
    case 0xBC:
    case 0xBE:
    case 0xBD: return ACS_LRCORNER;
    case 0xC3:
    case 0xCC:
    case 0xC6:
    case 0xC7: return ACS_LTEE;
    case 0xB4:
    case 0xB9:
    case 0xB5:
    case 0xB6: return ACS_RTEE;
    case 0xC2:
    case 0xCB:
    case 0xD1:
    case 0xD2: return ACS_TTEE;
    case 0xC1:
    case 0xCA:
    case 0xCF:
    case 0xD0: return ACS_BTEE;
    case 0xC5:
    case 0xCE:
    case 0xD8:
    case 0xD7: return ACS_PLUS;
    case 0xB0:
    case 0xB1:
    case 0xB2: return ACS_CKBOARD;
    case 0xDB: return ACS_BLOCK;
    default: return '?';
  }
}

// Clears before leaving: a terminal without an alternate screen (the Linux
// console) would keep what the program drew, and tmux reflows an alternate
// screen that was resized into the shell's. Curses clears with blanks in
// our colours, which count as content, so clear once more in the
// terminal's own. Curses leaves the cursor bottom left.
void RestoreTerminal() {
  clear();
  refresh();
  for (const char* name : {"sgr0", "op", "clear"}) {
    const char* cap = tigetstr(const_cast<char*>(name));
    if (cap != nullptr && cap != reinterpret_cast<const char*>(-1)) putp(cap);
  }
  std::fflush(stdout);  // before curses leaves the alternate screen
  curs_set(1);
  endwin();
}

// The terminal's size as the system tells it; false when it cannot.
bool WindowSize(int& rows, int& columns) {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
  rows = ws.ws_row;
  columns = ws.ws_col;
  return true;
}

bool TooSmall(int rows, int columns) { return columns < kTextColumns || rows < kNormalRows; }

// Keyboard input that keeps failing means the terminal is gone.
constexpr int kMaxReadFailures = 100;

// Set by SIGWINCH. A signal handler can reach nothing else; the console
// takes it at its next Present or Poll. The signal also breaks a key wait,
// so a resize is drawn at once, also while no key comes.
std::atomic<bool> g_resized{false};

void OnResize(int) { g_resized.store(true); }

void CatchResizes() {
  struct sigaction sa {};
  sa.sa_handler = OnResize;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the key wait has to wake up
  sigaction(SIGWINCH, &sa, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// The view

struct TerminalConsole::View {
  SCREEN* screen = nullptr;
  bool utf8 = false;
  Palette palette = Palette::Mono;
  std::vector<uint16_t> shown;  // what the terminal shows; empty = unknown
  bool notice = false;          // the "enlarge" notice is up
  int cursor_visibility = -1;   // last curs_set value

  short PairFor(int fg, int bg) const {
    if (palette == Palette::Sixteen) return static_cast<short>(1 + fg + 16 * bg);
    // 8 colours: white on black is pair 0, so 64 pairs are enough.
    int n = fg + 8 * bg;
    if (n == 7) return 0;
    return static_cast<short>(n < 7 ? n + 1 : n);
  }

  void InitPairs() {
    if (palette == Palette::Mono) return;
    int fgs = palette == Palette::Sixteen ? 16 : 8;
    for (int bg = 0; bg < 8; ++bg) {
      for (int fg = 0; fg < fgs; ++fg) {
        short pair = PairFor(fg, bg);
        if (pair != 0) init_pair(pair, static_cast<short>(fg), static_cast<short>(bg));
      }
    }
  }

  void DrawCell(int row, int col, uint16_t cell) {
    uint8_t code = cell & 0xFF;
    CellStyle st = StyleFor(static_cast<uint8_t>(cell >> 8), palette);
    attr_t attrs = A_NORMAL;
    if (st.bold) attrs |= A_BOLD;
    if (st.blink) attrs |= A_BLINK;
    if (st.underline) attrs |= A_UNDERLINE;
    if (st.reverse) attrs |= A_REVERSE;
    short pair = palette == Palette::Mono ? 0 : PairFor(st.foreground, st.background);
    if (st.blank) code = ' ';
    if (utf8) {
      wchar_t text[2] = {static_cast<wchar_t>(Cp437Glyph(code)), 0};
      if (code == 0x00 || code == 0xFF) text[0] = L' ';
      cchar_t cc;
      setcchar(&cc, text, attrs, pair, nullptr);
      mvadd_wch(row, col, &cc);
    } else {
      mvaddch(row, col, NarrowGlyph(code) | attrs | COLOR_PAIR(pair));
    }
  }

  void SetCursorVisibility(int v) {
    if (v != cursor_visibility) {
      curs_set(v);
      cursor_visibility = v;
    }
  }
};

TerminalConsole::TerminalConsole() {
  using Reason = TerminalRefusal::Reason;
  if (!IsTerminal(STDIN_FILENO)) {
    refusal_.reason = Reason::InputNotTerminal;
    return;
  }
  if (!IsTerminal(STDOUT_FILENO)) {
    refusal_.reason = Reason::OutputNotTerminal;
    return;
  }
  // Refused before curses draws anything; where the system cannot tell,
  // curses decides below.
  if (WindowSize(refusal_.rows, refusal_.columns) && TooSmall(refusal_.rows, refusal_.columns)) {
    refusal_.reason = Reason::TooSmall;
    return;
  }
  std::setlocale(LC_ALL, "");
  auto view = std::make_unique<View>();
  view->utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  // Our handlers first: curses only installs its own where none is set.
  InstallFatalSignalHandlers();
  CatchResizes();
  view->screen = newterm(nullptr, stdout, stdin);
  if (view->screen == nullptr) {
    refusal_.reason = Reason::UnknownType;
    refusal_.type = GetEnv("TERM");
    return;
  }
  SetRestoreHook(RestoreTerminal);
  getmaxyx(stdscr, refusal_.rows, refusal_.columns);
  if (TooSmall(refusal_.rows, refusal_.columns)) {
    refusal_.reason = Reason::TooSmall;
    RunRestoreHook();
    delscreen(view->screen);
    return;
  }
  cbreak();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  set_escdelay(kEscDelayMs);

  bool no_color = !GetEnv("NO_COLOR").empty();
  if (!no_color && has_colors() && start_color() == OK) {
    if (COLORS >= 16 && COLOR_PAIRS >= 129) {
      view->palette = Palette::Sixteen;
    } else if (COLORS >= 8 && COLOR_PAIRS >= 64) {
      view->palette = Palette::Eight;
    }
  }
  view->InitPairs();
  uint8_t mode = view->palette == Palette::Mono ? kModeMono : kModeColour;
  SetModeState(mode, kNormalRows);
  if (mode == kModeMono) SetCursorLines(11, 12);
  erase();
  view_ = std::move(view);
}

TerminalConsole::~TerminalConsole() {
  if (!view_) return;
  RunRestoreHook();
  delscreen(view_->screen);
}

void TerminalConsole::Present() {
  if (!view_) return;
  TakeResize();
  View& v = *view_;
  int rows = 0, cols = 0;
  getmaxyx(stdscr, rows, cols);
  if (rows < Rows() || cols < kTextColumns) {
    if (!v.notice) {
      erase();
      std::string text = "Please enlarge the terminal to at least 80 x " + std::to_string(Rows()) + ".";
      for (int i = 0; i * cols < static_cast<int>(text.size()) && i < rows; ++i) {
        mvaddnstr(i, 0, text.c_str() + i * cols, cols);
      }
      v.SetCursorVisibility(0);
      refresh();
      v.notice = true;
      v.shown.clear();
    }
    return;
  }
  if (v.notice) {
    erase();
    v.notice = false;
  }
  size_t count = static_cast<size_t>(Rows()) * kTextColumns;
  bool full = v.shown.size() != count;
  if (full) v.shown.assign(count, 0);
  for (size_t i = 0; i < count; ++i) {
    uint16_t cell = Cell(static_cast<uint32_t>(i));
    if (!full && v.shown[i] == cell) continue;
    v.DrawCell(static_cast<int>(i / kTextColumns), static_cast<int>(i % kTextColumns), cell);
    v.shown[i] = cell;
  }
  CursorLook look = CursorLookFor(VideoMode(), CursorStartLine(), CursorEndLine());
  bool on_screen = CursorRow() < Rows() && CursorColumn() < kTextColumns;
  if (look == CursorLook::Hidden || !on_screen) {
    v.SetCursorVisibility(0);
    leaveok(stdscr, TRUE);
  } else {
    leaveok(stdscr, FALSE);
    move(CursorRow(), CursorColumn());
    v.SetCursorVisibility(look == CursorLook::Normal ? 1 : 2);
  }
  if (full) clearok(curscr, TRUE);
  refresh();
}

void TerminalConsole::TakeResize() {
  if (!g_resized.exchange(false)) return;
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    resize_term(ws.ws_row, ws.ws_col);
  }
  // Draw everything again: the terminal may have dropped what it showed.
  view_->shown.clear();
  view_->notice = false;
  view_->cursor_visibility = -1;
}

void TerminalConsole::Poll() {
  if (view_ && g_resized.load()) Present();
}

std::optional<KeyStroke> TerminalConsole::AfterEscape() {
  // Esc alone, or the start of a sequence that curses did not know (or
  // Alt with a key)? Whatever follows at once belongs to it.
  timeout(kEscDelayMs);
  wint_t ch = 0;
  int r = get_wch(&ch);
  std::optional<KeyStroke> result;
  if (r == ERR) {
    result = keys::kEsc;
  } else if (r == OK && ch == keys::kEsc.character) {
    unget_wch(ch);
    result = keys::kEsc;
  } else if (r == OK && (ch == '[' || ch == 'O')) {
    // CSI: parameters up to a final byte; SS3: the same, mostly one letter;
    // "[[" and a letter on the Linux console.
    std::string sequence(1, static_cast<char>(ch));
    while (static_cast<int>(sequence.size()) < kMaxSequence && get_wch(&ch) == OK) {
      if (ch < 0x20 || ch > 0x7E) {
        unget_wch(ch);  // not part of it: a key of its own
        break;
      }
      sequence += static_cast<char>(ch);
      if (ch >= 0x40 && sequence != "[[") break;
    }
    result = KeyForSequence(sequence);
  }
  timeout(-1);
  return result;
}

KeyStroke TerminalConsole::ReadKey() {
  if (!view_) RunTimeError(kReadError, "console", "no terminal");
  int failures = 0;
  for (;;) {
    Present();
    wint_t ch = 0;
    int r = get_wch(&ch);
    if (r == ERR) {
      // A resize wakes the wait; anything else that keeps failing means
      // the input is gone.
      if (g_resized.load()) continue;
      if (++failures >= kMaxReadFailures) RunTimeError(kReadError, "console", "keyboard input closed");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    failures = 0;
    std::optional<KeyStroke> key;
    if (r == KEY_CODE_YES) {
      if (ch == KEY_RESIZE) {
        // curses saw it first (a handler of its own after all).
        g_resized.store(true);
        continue;
      }
      key = KeyForCursesCode(ch);
    } else if (ch == keys::kEsc.character) {
      key = AfterEscape();
    } else {
      key = KeyForCharacter(ch);
    }
    // Keys typed while the notice is up would act on a screen no one sees.
    if (key && !view_->notice) return *key;
  }
}

void TerminalConsole::Delay(uint32_t microseconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

}  // namespace platform
