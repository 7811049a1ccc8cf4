// The platform layer's pure path rules and its file-system operations, and the tool runner.

#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "environment.h"

namespace oskel::platform {
namespace {

namespace fs = std::filesystem;

// The views point at string literals, so a row stays valid for the whole run; the name only labels
// a failure.
struct TextCase {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

// The expected values follow from the text alone, so none of these paths has to exist. A dot-dot
// cancels the name before it: in "../a/../../b" the second ".." cancels "a", the leading one and
// the last have nothing to cancel, and "../../b" remains. An absolute path has nothing above its
// root, so there the surplus ones vanish.
TEST(CleanPath, RemovesRedundantElementsLexically) {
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
    // Names the row in a failure message; the check below is an EXPECT, so the remaining rows
    // still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanPath(c.input), c.expected);
  }
}

// The result is the start directory, a slash and the path as typed, with no cleaning: "../p" gives
// "/work dir/../p". Only a leading "./" with something behind it is dropped, and an absolute path
// is returned with its dot-dot intact.
TEST(AbsoluteExecutable, PutsRelativePathsUnderTheStartDirectoryWithoutResolvingThem) {
  // The directory is handed over as a Result, so a failed lookup of it can be an input too, as the
  // next test shows.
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
  // The cast gives both elements the type const char*; a plain nullptr beside a string literal
  // would leave the list without one common type to deduce.
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    const Result<std::string> path = absoluteExecutable(none, dir);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "cannot find executable path");
  }
  // The failed directory matters only when it is needed: "/abs/p" succeeds in spite of it, while
  // "p" passes the directory's error on unchanged.
  const Result<std::string> noDir = std::unexpected(Error::other("getwd: No such file or directory"));
  EXPECT_EQ(absoluteExecutable("/abs/p", noDir), "/abs/p");
  const Result<std::string> relative = absoluteExecutable("p", noDir);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text(), "getwd: No such file or directory");
}

// A scratch directory and a known umask for the file-system operations.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/login-item-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // umask returns the previous mask, so one call both sets and saves. With 022 the modes used
    // here pass unchanged: 0755 and 0644 have no bit in common with it. The mask belongs to the
    // whole process, so TearDown must put it back.
    savedMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(savedMask_);
    fs::remove_all(root_);
  }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  // The mask 07777 strips the file type and keeps the permission, set-id and sticky bits. A failed
  // stat is reported by EXPECT, since ASSERT cannot be used in a function that returns a value.
  static mode_t modeOf(const std::string& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
    return info.st_mode & 07777;
  }
  // Reads through the standard stream and not through readFile, so the writeFile tests do not
  // depend on another function under test. A file that cannot be opened reads as empty text.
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
  // Only "d" is new here. The changed mask gives it 0755 & ~077 = 0700.
  ASSERT_TRUE(makeFolders(path("a/b/c/d"), 0755));
  EXPECT_EQ(modeOf(path("a/b/c/d")), 0700u);
  EXPECT_TRUE(makeFolders(path("a/b"), 0755)) << "an existing folder is no error";
}

// A regular file stands where a parent folder is needed. The error names that level, "Library",
// and not the longer path that was asked for.
TEST_F(FileSystemTest, MakeFoldersNamesTheOperationAndThePathThatFailed) {
  ASSERT_TRUE(writeFile(path("Library"), "not a folder", 0644));
  const Status made = makeFolders(path("Library/LaunchAgents"), 0755);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "mkdir " + path("Library") + ": Not a directory");
}

// The second text has 6 bytes against the first one's 20, so a write without truncation would
// leave a visible tail. The chmod in between sets a mode other than the one passed, which shows
// whether the second write touches it.
TEST_F(FileSystemTest, WriteFileCreatesWithTheModeAndTruncatesAnExistingFile) {
  const std::string file = path("f.plist");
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

  // The folder is not empty, and its content must survive: removal takes a single file and never
  // descends into a tree.
  ASSERT_TRUE(makeFolders(path("dir.plist/inside"), 0755));
  const Status removed = removeFile(path("dir.plist"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "remove " + path("dir.plist") + ": Is a directory");
  EXPECT_TRUE(fileExists(path("dir.plist/inside")));
}

// The two queries fail differently, one because a parent is a regular file, the other because the
// name does not exist; both count as absent.
TEST_F(FileSystemTest, FileExistsCountsAFailedQueryAsAbsent) {
  ASSERT_TRUE(writeFile(path("file"), "x", 0644));
  EXPECT_FALSE(fileExists(path("file/below")));
  EXPECT_FALSE(fileExists(path("missing")));
}

// Sets environment variables for one test and puts the previous values back.
class EnvironmentTest : public ::testing::Test {
 protected:
  // Sets `name` to `value`, or unsets it for null.
  void set(const std::string& name, const char* value) { env_.set(name, value); }

 private:
  test::ScopedEnvironment env_;
};

// XDG_CONFIG_HOME is used only when it is absolute, and then HOME is not looked at. Empty or
// relative values fall back to HOME, which must be neither unset nor empty. Both sources are
// cleaned: "//etc/../cfg/" gives "/cfg", and "/home/u/" gives "/home/u/.config".
TEST_F(EnvironmentTest, ConfigHomeIsAnAbsoluteXdgConfigHomeElseHomeDotConfig) {
  const struct {
    const char* name;
    const char* config;
    const char* home;
    std::string expected;  // or the error's text
    bool ok;
  } cases[] = {
      {"unset", nullptr, "/home/u", "/home/u/.config", true},
      {"empty", "", "/home/u/", "/home/u/.config", true},
      {"absolute, cleaned", "//etc/../cfg/", "/home/u", "/cfg", true},
      {"relative is ignored", "cfg", "/home/u", "/home/u/.config", true},
      {"absolute needs no HOME", "/cfg", nullptr, "/cfg", true},
      {"HOME needed and unset", nullptr, nullptr, "$HOME is not defined", false},
      {"HOME needed and empty", "rel", "", "$HOME is not defined", false},
  };
  for (const auto& c : cases) {
    // Each row sets both variables, since the values of the row before stay in place until they
    // are replaced.
    SCOPED_TRACE(c.name);
    set("XDG_CONFIG_HOME", c.config);
    set("HOME", c.home);
    const Result<std::string> got = configHome();
    if (c.ok) {
      EXPECT_EQ(got, c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.expected);
    }
  }
}

TEST(RunTool, ReportsTheExitStatusOrWhyThereIsNone) {
  EXPECT_EQ(runTool("sh", {"-c", "exit 0"}), 0);
  EXPECT_EQ(runTool("sh", {"-c", "exit 7"}), 7);
  // The largest exit status is still a plain value and not a sign that the tool failed to start.
  EXPECT_EQ(runTool("sh", {"-c", "exit 255"}), 255);
  // Here $$ is the shell's own process id, so the shell ends itself with SIGTERM, number 15. A
  // death by signal has no exit status and therefore comes back as an error.
  const Result<int> killed = runTool("sh", {"-c", "kill -TERM $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text(), "sh: killed by signal 15");
  const Result<int> missing = runTool("oskel-no-such-tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "oskel-no-such-tool: No such file or directory");
}

// The script joins the link targets of descriptors 0, 1 and 2 and exits 0 when all three are
// /dev/null. Input is looked up through readlink's own process, which inherits it from the shell.
// Output must be looked up through $$, the main shell, because inside a command substitution
// readlink's own output is a pipe.
TEST(RunTool, GivesTheToolNothingToReadAndNowhereToWrite) {
  // The tool's streams are /dev/null: the service's own stay clean.
  EXPECT_EQ(runTool("sh", {"-c", "[ \"$(readlink /proc/self/fd/0)$(readlink /proc/$$/fd/1)"
                                 "$(readlink /proc/$$/fd/2)\" = /dev/null/dev/null/dev/null ]"}),
            0);
}

TEST(RunToolForOutput, KeepsWhatTheToolPrintedUpToTheLimit) {
  // Only standard output is kept: "two" goes to standard error and is missing from the result. A
  // non-zero exit is still a successful run, with the status beside the output.
  const Result<ToolOutput> printed = runToolForOutput("sh", {"-c", "echo one; echo two >&2; exit 3"});
  ASSERT_TRUE(printed) << printed.error().text();
  EXPECT_EQ(printed->status, 3);
  EXPECT_EQ(printed->output, "one\n");
  // A tool that prints more than is kept still runs to its end (its output is drained).
  const Result<ToolOutput> cut = runToolForOutput("sh", {"-c", "seq 100000; exit 5"}, 6);
  // The limit counts bytes: "1", "2" and "3" with their newlines fill the 6. Status 5 shows that
  // the script went on to its last command after the limit was reached.
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 5);
  EXPECT_EQ(cut->output, "1\n2\n3\n");
  const Result<ToolOutput> missing = runToolForOutput("oskel-no-such-tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "oskel-no-such-tool: No such file or directory");
}

// A file longer than the limit is cut without an error: 5 bytes of "hello, file" are "hello".
TEST_F(FileSystemTest, ReadFileReadsUpToTheLimitAndNamesAFailure) {
  ASSERT_TRUE(writeFile(path("f"), "hello, file", 0644));
  EXPECT_EQ(readFile(path("f")), "hello, file");
  EXPECT_EQ(readFile(path("f"), 5), "hello");
  const Result<std::string> missing = readFile(path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + path("none") + ": No such file or directory");
}

}  // namespace
}  // namespace oskel::platform
