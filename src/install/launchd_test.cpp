// The launchd back end's texts and paths: the property list, its escaping and where it goes.

#include "install/launchd.h"

#include "install/login_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "environment.h"

namespace oskel::install {
namespace {

struct TextCase {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

TEST(PlistEscape, ReplacesMarkupCharactersOnceAndCopiesTheRest) {
  // For the input "&amp;" only the "&" is replaced, giving "&amp;amp;". Reading back turns the
  // leading entity into "&", steps past it and copies "amp;" as it stands, which restores the
  // input.
  const TextCase cases[] = {
      {"empty", "", ""},
      {"plain path", "/Applications/Oskel Cindermoor.app", "/Applications/Oskel Cindermoor.app"},
      {"ampersand", "a&b", "a&amp;b"},
      {"angle brackets", "<x>", "&lt;x&gt;"},
      {"inserted text is not escaped again", "&amp;", "&amp;amp;"},
      {"quotes unchanged", "\"it's\"", "\"it's\""},
      {"all together", "&<>&", "&amp;&lt;&gt;&amp;"},
      {"multi-byte UTF-8 unchanged", "/Users/Zo\xc3\xab/\xe2\x82\xac", "/Users/Zo\xc3\xab/\xe2\x82\xac"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty case proves little about reading back, since plistProgram also returns an empty
    // string when it finds no program.
    EXPECT_EQ(plistEscape(c.input), c.expected);
    // -check reads the program back from the file.
    EXPECT_EQ(plistProgram(LaunchAgentPlist(c.input)), c.input);
  }
}

// The text itself lives in templates/ (tests/install reads it back as a property list).
TEST(LaunchAgentPlist, IsTheTemplateWithTheEscapedPathInItsOnePlace) {
  const std::string_view text = texts::launchAgent;
  const std::size_t at = text.find(texts::kProgram);
  ASSERT_NE(at, std::string_view::npos);
  // fill replaces only the first placeholder, so a second one would reach the written file as it
  // is.
  EXPECT_EQ(text.find(texts::kProgram, at + 1), std::string_view::npos) << "one placeholder";
  EXPECT_EQ(LaunchAgentPlist("/A & B/<\"Oskel\">.app/Contents/MacOS/p"),
            std::string(text.substr(0, at)) + "/A &amp; B/&lt;\"Oskel\"&gt;.app/Contents/MacOS/p" +
                std::string(text.substr(at + texts::kProgram.size())));
}

// Sets HOME (or unsets it) for one test and puts the previous value back.
class HomeTest : public ::testing::Test {
 protected:
  void setHome(const char* home) { env_.set("HOME", home); }

 private:
  // gtest builds a new fixture for each test, so this object serves exactly one test.
  test::ScopedEnvironment env_;
};

// A HOME of "/" joined with "/Library/..." starts with two separators, which cleanPath must fold
// into one.
TEST_F(HomeTest, LaunchAgentPathIsUnderLibraryLaunchAgentsWhateverTheTrailingSeparators) {
  const struct {
    const char* name;
    const char* home;
    std::string expected;
  } cases[] = {
      {"plain", "/home/u", "/home/u/Library/LaunchAgents/mesk.oskel.cindermoor.plist"},
      {"trailing separator", "/home/u/", "/home/u/Library/LaunchAgents/mesk.oskel.cindermoor.plist"},
      {"doubled separators", "//home//u//", "/home/u/Library/LaunchAgents/mesk.oskel.cindermoor.plist"},
      {"root", "/", "/Library/LaunchAgents/mesk.oskel.cindermoor.plist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setHome(c.home);
    EXPECT_EQ(launchAgentPath(), c.expected);
  }
}

TEST_F(HomeTest, EmptyOrUnsetHomeIsAnError) {
  // The cast gives both elements the type const char*; a bare nullptr has its own type and the
  // list's type could not be deduced.
  for (const char* home : {"", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(home == nullptr ? "unset" : "empty");
    setHome(home);
    const Result<std::string> path = launchAgentPath();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "$HOME is not defined");
    // Uninstall asks for the path before anything else, so it returns here without running
    // launchctl or removing a file, and the test leaves the login item of the user running it
    // alone.
    const Status uninstalled = Uninstall();
    ASSERT_FALSE(uninstalled);
    EXPECT_EQ(uninstalled.error().text(), "$HOME is not defined");
  }
}

}  // namespace
}  // namespace oskel::install
