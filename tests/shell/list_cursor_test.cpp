// The cursor of the menu and the lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen_fixture.h"
#include "shell/list.h"

namespace shell_test {
namespace {

TEST(ListCursor, KeysMoveWithinTheList) {
  const struct {
    int count, page, start;
    std::vector<std::string> keys;
    std::vector<int> positions;  // after each key
  } cases[] = {
      {3, 5, 1, {"Down", "Down", "Down", "Up", "PgDn", "PgUp", "End", "Home", "Up"}, {2, 3, 3, 2, 3, 1, 3, 1, 1}},
      {30, 11, 1, {"PgDn", "PgDn", "PgDn", "PgUp", "Down", "End", "Down", "PgUp", "Home"}, {12, 23, 30, 19, 20, 30, 30, 19, 1}},
      // Capitals share the codes of the cursor keys.
      {30, 11, 15, {"H", "P", "G", "O", "I", "Q"}, {14, 15, 1, 30, 19, 30}},
      // An empty list keeps the cursor on 1.
      {0, 11, 1, {"Down", "End", "PgDn", "Up", "Home"}, {1, 1, 1, 1, 1}},
      {1, 11, 1, {"Down", "PgDn", "End"}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " entries from " << c.start);
    shell::ListCursor cursor{c.start, c.count, c.page};
    std::vector<int> seen;
    for (const std::string& k : c.keys) {
      EXPECT_TRUE(cursor.Navigate(Key(k).Code())) << k;
      seen.push_back(cursor.position);
    }
    EXPECT_EQ(seen, c.positions);
  }
  shell::ListCursor cursor{2, 5};
  for (const char* other : {"Enter", "Esc", "Space", "F5", "Left", "x"}) {
    EXPECT_FALSE(cursor.Navigate(Key(other).Code())) << other;
    EXPECT_EQ(cursor.position, 2);
  }
}

}  // namespace
}  // namespace shell_test
