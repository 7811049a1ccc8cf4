// The systemd back end's texts: the two units and the autostart entry written out in full, the
// quoting of the program's path in each, and where they go.

#include "install/systemd.h"

#include "install/login_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "environment.h"

namespace oskel::install {
namespace {

// The texts themselves live in templates/ (the package installs them, systemd-analyze checks them
// in tests/install); here: each filled text is its template with the program's word, written for
// the format, in the placeholder's one place.
TEST(UserUnits, TheProgramWordTakesThePlaceholdersPlace) {
  EXPECT_EQ(socketUnit(), texts::socketUnit);
  EXPECT_EQ(socketUnit().find(texts::kProgram), std::string::npos);
  const struct {
    const char* name;
    std::string_view text;
    std::string filled;
    std::string_view word;
  } cases[] = {
      {"service unit", texts::serviceUnit, serviceUnit("/opt/O C/%i").value_or("refused"),
       "\"/opt/O C/%%i\""},
      {"autostart entry", texts::autostartEntry, autostartEntry("/opt/O C/%i"),
       "\"/opt/O C/%%i\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t at = c.text.find(texts::kProgram);
    ASSERT_NE(at, std::string_view::npos);
    EXPECT_EQ(c.text.find(texts::kProgram, at + 1), std::string_view::npos) << "one placeholder";
    const std::string_view before = c.text.substr(0, at);
    const std::string_view after = c.text.substr(at + texts::kProgram.size());
    ASSERT_TRUE(c.filled.starts_with(before) && c.filled.ends_with(after)) << c.filled;
    EXPECT_EQ(c.filled.substr(before.size(), c.filled.size() - before.size() - after.size()),
              c.word);
  }
}

struct WordCase {
  const char* name;
  std::string_view path;
  std::string_view unit;     // unitProgram, or "" when systemd cannot take the path
  std::string_view desktop;  // desktopExecWord
};

TEST(UserUnits, TheProgramPathIsOneWordThatNothingExpands) {
  const WordCase cases[] = {
      {"plain", "/usr/bin/oskel-cindermoor", "/usr/bin/oskel-cindermoor", "/usr/bin/oskel-cindermoor"},
      {"blank", "/opt/Oskel Cindermoor/o", "\"/opt/Oskel Cindermoor/o\"",
       "\"/opt/Oskel Cindermoor/o\""},
      {"specifier and variable", "/p/%h/$HOME/${X}", "/p/%%h/$HOME/${X}",
       "\"/p/%%h/\\\\$HOME/\\\\${X}\""},
      {"double quote and backslash", "/a\"b\\c", "", "\"/a\\\\\"b\\\\\\\\c\""},
      {"single quote", "/it's", "", "\"/it's\""},
      {"tab and newline", "/a\tb\nc", "", "\"/a\\tb\\nc\""},
      {"delete", "/a\x7f", "", "/a\x7f"},
      {"shell characters only the desktop entry quotes", "/a&b;(c)~", "/a&b;(c)~", "\"/a&b;(c)~\""},
      {"grave accent", "/a`b", "/a`b", "\"/a\\\\`b\""},
      {"percent needs no quotes", "/100%", "/100%%", "/100%%"},
      {"UTF-8 copied", "/home/Zo\xc3\xab/o", "/home/Zo\xc3\xab/o", "/home/Zo\xc3\xab/o"},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> program = unitProgram(c.path);
    if (c.unit.empty()) {
      ASSERT_FALSE(program);
      EXPECT_EQ(program.error().text(),
                "cannot name " + std::string(c.path) +
                    " in a systemd unit: its path holds a quote, a backslash or a control character");
      EXPECT_FALSE(serviceUnit(c.path));
    } else {
      EXPECT_EQ(program, c.unit);
    }
    EXPECT_EQ(desktopExecWord(c.path), c.desktop);
    // -check reads the program back from the files.
    if (!c.unit.empty()) {
      EXPECT_EQ(unitFileProgram(serviceUnit(c.path).value_or("")), c.path);
    }
    EXPECT_EQ(desktopEntryProgram(autostartEntry(c.path)), c.path);
  }
  EXPECT_EQ(unitFileProgram("[Service]\nExecStart=-/usr/bin/o --flag\n"), "/usr/bin/o");
  EXPECT_EQ(unitFileProgram(socketUnit()), "");
  EXPECT_EQ(desktopEntryProgram("[Desktop Entry]\nExec=/o\\sb %u\n"), "/o");
  EXPECT_EQ(desktopEntryProgram("[Desktop Entry]\nTryExec=/o\n"), "");
  const Result<std::string> unit = serviceUnit("/opt/O C/%i");
  ASSERT_TRUE(unit);
  EXPECT_NE(unit->find("\nExecStart=\"/opt/O C/%%i\"\n"), std::string::npos);
}

// Sets XDG_CONFIG_HOME and HOME for one test and puts the previous values back.
class FoldersTest : public ::testing::Test {
 protected:
  void set(const char* name, const char* value) { env_.set(name, value); }

 private:
  test::ScopedEnvironment env_;
};

TEST_F(FoldersTest, UnitsAndAutostartEntryGoUnderTheUsersConfigurationFolder) {
  set("XDG_CONFIG_HOME", nullptr);
  set("HOME", "/home/u/");
  EXPECT_EQ(userUnitFolder(), "/home/u/.config/systemd/user");
  EXPECT_EQ(autostartFolder(), "/home/u/.config/autostart");
  set("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(userUnitFolder(), "/cfg/systemd/user");
  EXPECT_EQ(autostartFolder(), "/cfg/autostart");
  set("XDG_CONFIG_HOME", nullptr);
  set("HOME", nullptr);
  const Result<std::string> none = userUnitFolder();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "$HOME is not defined");
}

}  // namespace
}  // namespace oskel::install
