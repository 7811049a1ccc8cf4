// The launchd back end's texts and paths: the property list, its escaping and where it goes.

#include "install/launchd.h"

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
    EXPECT_EQ(plistEscape(c.input), c.expected);
  }
}

TEST(LaunchAgentPlist, IsTheSixteenLinesWithTheEscapedPath) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>mesk.oskel.cindermoor</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>/A &amp; B/&lt;\"Oskel\"&gt;.app/Contents/MacOS/p</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Background</string>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(LaunchAgentPlist("/A & B/<\"Oskel\">.app/Contents/MacOS/p"), expected);
}

// Sets HOME (or unsets it) for one test and puts the previous value back.
class HomeTest : public ::testing::Test {
 protected:
  void setHome(const char* home) { env_.set("HOME", home); }

 private:
  test::ScopedEnvironment env_;
};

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
  for (const char* home : {"", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(home == nullptr ? "unset" : "empty");
    setHome(home);
    const Result<std::string> path = launchAgentPath();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "$HOME is not defined");
    const Status uninstalled = Uninstall();
    ASSERT_FALSE(uninstalled);
    EXPECT_EQ(uninstalled.error().text(), "$HOME is not defined");
  }
}

}  // namespace
}  // namespace oskel::install
