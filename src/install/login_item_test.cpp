/*
 * Checks the launchd login item and the platform functions beneath it. Pure text functions run
 * over tables, the path functions run with a changed HOME, and the file operations work on a real
 * scratch directory. HOME and the umask belong to the whole process, so the two fixtures save them
 * in SetUp and put them back in TearDown; without that, one test's values would leak into the
 * next. Error texts are compared in full, so rewording a message in the platform functions fails
 * here.
 */
#include "install/login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace oskel::install {
namespace {

using namespace platform;

namespace fs = std::filesystem;

struct TextCase {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

TEST(PlistEscape, ReplacesMarkupCharactersOnceAndCopiesTheRest) {
  // The "&amp;" row tells a single pass from a repeated one: escaping the inserted text again
  // would give more than the one extra "amp;".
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

TEST(CleanPath, RemovesRedundantElementsLexically) {
  // Dot-dot cancels the name before it when there is one. In "../a/../../b" the second ".."
  // cancels "a", the third finds no name left and is kept, and the result is "../../b". Under the
  // root there is nothing to go up to, so "/../../home" becomes "/home".
  const TextCase cases[] = {
      {"empty", "", "."},
      {"root", "/", "/"},
      {"repeated separators", "//home//u///x", "/home/u/x"},
      {"trailing separator", "/home/u/", "/home/u"},
      {"dot elements", "/./home/./u/.", "/home/u"},
      {"name followed by dot-dot", "/home/u/../v", "/home/v"},
      {"dot-dot at the end", "/home/u/..", "/home"},
      {"dot-dot above the root", "/../../home", "/home"},
      {"relative dot-dot kept", "../a/../../b", "../../b"},
      {"relative collapses to dot", "a/..", "."},
      {"leading dot", "./a/b", "a/b"},
      {"names that only start with dots", "/a/..b/.c/...", "/a/..b/.c/..."},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanPath(c.input), c.expected);
  }
}

TEST(AbsoluteExecutable, PutsRelativePathsUnderTheStartDirectoryWithoutResolvingThem) {
  // The start directory is passed as a Result, so a failure to find it travels into the function,
  // which decides whether it matters. The space in the name shows that the path is joined without
  // quoting.
  const Result<std::string> dir = std::string("/work dir");
  const struct {
    const char* name;
    const char* started;
    std::string expected;
  } cases[] = {
      {"absolute kept as given", "/x/../A.app/Contents/MacOS/p", "/x/../A.app/Contents/MacOS/p"},
      {"bare name", "p", "/work dir/p"},
      {"leading dot-slash dropped", "./A.app/Contents/MacOS/p", "/work dir/A.app/Contents/MacOS/p"},
      {"dot-slash alone is too short to drop", "./", "/work dir/./"},
      {"parent reference kept", "../p", "/work dir/../p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(absoluteExecutable(c.started, dir), c.expected);
  }
}

TEST(AbsoluteExecutable, ReportsAMissingPathAndAFailedStartDirectory) {
  const Result<std::string> dir = std::string("/w");
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    const Result<std::string> path = absoluteExecutable(none, dir);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "cannot find executable path");
  }
  const Result<std::string> noDir = std::unexpected(Error::other("getwd: No such file or directory"));
  // An absolute path does not need the start directory, so its error is ignored here; the relative
  // path below needs it and hands the error on unchanged.
  EXPECT_EQ(absoluteExecutable("/abs/p", noDir), "/abs/p");
  const Result<std::string> relative = absoluteExecutable("p", noDir);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text(), "getwd: No such file or directory");
}

TEST(LaunchAgentPlist, IsTheSixteenLinesWithTheEscapedPath) {
  // Written out in full instead of being built from the template, so an edit to the template, even
  // of a tab, has to be repeated here. The quotes in the path stay as they are, because XML
  // element text allows them.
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
  void SetUp() override {
    // The value is copied because a later setenv may invalidate the pointer getenv returned.
    // saved_ stays empty when HOME was not set, which differs from a HOME set to an empty string.
    if (const char* home = std::getenv("HOME")) saved_ = home;
  }
  void TearDown() override {
    // A HOME that was unset is unset again, not left as an empty string.
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // nullptr unsets the variable, so one table or loop can cover both the empty and the missing
  // HOME.
  static void setHome(const char* home) {
    if (home != nullptr) {
      ::setenv("HOME", home, 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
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
    // The path is worked out first, so the error returns before launchctl is run or a file is
    // removed.
    const Status uninstalled = Uninstall();
    ASSERT_FALSE(uninstalled);
    EXPECT_EQ(uninstalled.error().text(), "$HOME is not defined");
  }
}

// A scratch directory and a known umask for the file-system operations.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/login-item-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // With this mask the modes used below come through unchanged (0755 and 0644 have no bits in
    // 022), whatever mask the tests were started with.
    savedMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(savedMask_);
    fs::remove_all(root_);
  }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits. When stat
  // fails the test is marked as failed and the result is 0, from the zeroed struct.
  static mode_t modeOf(const std::string& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
    return info.st_mode & 07777;
  }
  // A file that cannot be opened reads as an empty string, so compare with non-empty text to
  // notice it.
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string root_;
  mode_t savedMask_ = 0;
};

TEST_F(FileSystemTest, MakeFoldersCreatesEveryMissingLevelWithTheModeLessTheUmask) {
  ASSERT_TRUE(makeFolders(path("a/b/c"), 0755));
  EXPECT_EQ(modeOf(path("a")), 0755u);
  EXPECT_EQ(modeOf(path("a/b/c")), 0755u);
  ::umask(077);
  // Only the last level is new here: 0755 without the bits of 077 is 0700. TearDown restores the
  // mask the process had before the test.
  ASSERT_TRUE(makeFolders(path("a/b/c/d"), 0755));
  EXPECT_EQ(modeOf(path("a/b/c/d")), 0700u);
  EXPECT_TRUE(makeFolders(path("a/b"), 0755)) << "an existing folder is no error";
}

TEST_F(FileSystemTest, MakeFoldersNamesTheOperationAndThePathThatFailed) {
  // A plain file takes the place of a parent folder, so the error must name "Library", the level
  // that failed, and not the whole path asked for.
  ASSERT_TRUE(writeFile(path("Library"), "not a folder", 0644));
  const Status made = makeFolders(path("Library/LaunchAgents"), 0755);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "mkdir " + path("Library") + ": Not a directory");
}

TEST_F(FileSystemTest, WriteFileCreatesWithTheModeAndTruncatesAnExistingFile) {
  const std::string file = path("f.plist");
  // The first text is longer than the second, so a write that did not truncate would leave its
  // tail behind. The chmod then picks a mode other than 0644, so that a rewrite resetting the mode
  // would show.
  ASSERT_TRUE(writeFile(file, "a longer first text\n", 0644));
  EXPECT_EQ(modeOf(file), 0644u);
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(writeFile(file, "short\n", 0644));
  EXPECT_EQ(contents(file), "short\n");
  EXPECT_EQ(modeOf(file), 0600u) << "the mode applies to a file being created only";
}

TEST_F(FileSystemTest, WriteFileNamesTheOperationAndThePathThatFailed) {
  ASSERT_TRUE(makeFolders(path("taken"), 0755));
  const Status written = writeFile(path("taken"), "x", 0644);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "open " + path("taken") + ": Is a directory");
}

TEST_F(FileSystemTest, RemoveFileToleratesOnlyAMissingFile) {
  const std::string file = path("f.plist");
  ASSERT_TRUE(writeFile(file, "x", 0644));
  EXPECT_TRUE(fileExists(file));
  ASSERT_TRUE(removeFile(file));
  EXPECT_FALSE(fileExists(file));
  EXPECT_TRUE(removeFile(file)) << "a missing file is no error";

  // The folder is not empty: removal has to refuse it and leave its contents, which the last check
  // confirms.
  ASSERT_TRUE(makeFolders(path("dir.plist/inside"), 0755));
  const Status removed = removeFile(path("dir.plist"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "remove " + path("dir.plist") + ": Is a directory");
  EXPECT_TRUE(fileExists(path("dir.plist/inside")));
}

TEST_F(FileSystemTest, FileExistsCountsAFailedQueryAsAbsent) {
  ASSERT_TRUE(writeFile(path("file"), "x", 0644));
  // Here a plain file stands where a folder is needed, so the query fails with a different error
  // than for a missing name; both count as absent.
  EXPECT_FALSE(fileExists(path("file/below")));
  EXPECT_FALSE(fileExists(path("missing")));
}

}  // namespace
}  // namespace oskel::install
