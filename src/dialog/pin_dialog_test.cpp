// The PIN dialog against a scripted stand-in for the PIN-entry program (tests/support/
// fake-pinentry, given to the dialog by its path) and, when it is installed, against the real
// pinentry-curses inside a tmux pane.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dialog/pin_dialog.h"
#include "dialog/assuan.h"

namespace oskel::pindialog {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFake = OSKEL_FAKE_PINENTRY;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

fs::path makeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "pin-dialog-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

// --- What we send and what we receive, as pure functions.

TEST(AssuanEscapeTest, EscapesPercentCarriageReturnAndLineFeedOnly) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Row rows[] = {
      {"plain name", "Ann Lee", "Ann Lee"},
      {"percent", "100% sure", "100%25 sure"},
      {"line feed", "Ann\nLee", "Ann%0ALee"},
      {"carriage return", "Ann\rLee", "Ann%0DLee"},
      {"an escape already written", "%0A", "%250A"},
      {"command injection", "Ann\nGETPIN", "Ann%0AGETPIN"},
      {"all three together", "%\r\n", "%25%0D%0A"},
      {"UTF-8 and tab untouched", "Zo\xC3\xAB\tL", "Zo\xC3\xAB\tL"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(escape(row.input), row.expected);
  }
}

TEST(AssuanDecodeTest, DecodesDataLinePayload) {
  struct Row {
    const char* name;
    std::string input;
    std::optional<std::string> expected;  // nullopt: malformed
  };
  const Row rows[] = {
      {"digits", "123456", "123456"},
      {"escaped percent, CR and LF", "1%252%0D3%0A4", "1%2\r3\n4"},
      {"any byte, either case", "%41%6a%00%ff", std::string("Aj\0\xFF", 4)},
      {"plus and space are literal", "1+2 3", "1+2 3"},
      {"empty payload", "", ""},
      {"percent at the end", "12%", std::nullopt},
      {"one digit after percent", "12%4", std::nullopt},
      {"non-hexadecimal digit", "12%G4", std::nullopt},
      {"raw carriage return", "12\r", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes out;
    Status status = decodeData(row.input, out);
    if (row.expected) {
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_EQ(text(out), *row.expected);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().code(), Code::other);
    }
  }
}

TEST(DescriptionTest, ShowsNameCodeAndTriesOnlyWhenKnown) {
  struct Row {
    const char* name;
    int tries;
    const char* triesText;  // nullptr: no word about tries
  };
  const Row rows[] = {
      {"three tries", 3, "3 tries left."},
      {"one try", 1, "1 try left."},
      {"many tries", 255, "255 tries left."},
      {"unknown", -1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string d = description("Ann Lee", "0123 ABCD", row.tries);
    EXPECT_NE(d.find("\nAnn Lee\n"), std::string::npos) << d;
    EXPECT_NE(d.find("0123 ABCD"), std::string::npos) << d;
    if (row.triesText) {
      EXPECT_NE(d.find(row.triesText), std::string::npos) << d;
    } else {
      EXPECT_EQ(d.find("tries"), std::string::npos) << d;
      EXPECT_EQ(d.find("try"), std::string::npos) << d;
      EXPECT_EQ(d.find("left"), std::string::npos) << d;
    }
  }
}

// --- Whole dialogs with the scripted stand-in.

// Gives the stand-in a log, and after each test checks that the dialog left no child process
// (running or zombie) and no descriptor behind.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::alarm(30);  // a dialog that hangs kills this test instead of the whole run
    dir_ = makeTempDir();
    fake("LOG", (dir_ / "log").string());
    fdsBefore_ = openDescriptors();
  }

  void TearDown() override {
    for (const std::string& pid : logged("HOLDER ")) ::kill(std::stoi(pid), SIGKILL);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(openDescriptors(), fdsBefore_) << "a descriptor is left open";
    for (const std::string& name : set_) ::unsetenv(name.c_str());
    fs::remove_all(dir_);
    ::alarm(0);
  }

  // Sets FAKE_PINENTRY_<name> for the stand-in.
  void fake(const std::string& name, const std::string& value) {
    set_.push_back("FAKE_PINENTRY_" + name);
    ::setenv(set_.back().c_str(), value.c_str(), 1);
  }

  // The command lines the stand-in received, in order.
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("HOLDER ")) lines.push_back(line);
    return lines;
  }

  // The first word of each command line received.
  std::vector<std::string> commands() const {
    std::vector<std::string> words;
    for (const std::string& line : received()) words.push_back(line.substr(0, line.find(' ')));
    return words;
  }

  std::vector<std::string> logged(const std::string& prefix) const {
    std::vector<std::string> rest;
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) rest.push_back(line.substr(prefix.size()));
    return rest;
  }

  static std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }

  static sign::PinAnswer ask(const std::string& name = "Ann Lee", int tries = 3) {
    ::alarm(30);  // per dialog, so that a long table is not cut short on a busy machine
    return makePinDialog(kFake)(name, "0123 ABCD", tries);
  }

  static void expectOwnError(const sign::PinAnswer& answer) {
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(answer.error->code(), Code::other) << answer.error->text();
    EXPECT_TRUE(answer.error->text().starts_with("pin dialog: ")) << answer.error->text();
    EXPECT_TRUE(answer.pin.empty());
  }

  fs::path dir_;

 private:
  std::vector<std::string> set_;
  std::size_t fdsBefore_ = 0;
};

TEST_F(DialogTest, ReturnsThePinAfterTheWholeConversation) {
  sign::PinAnswer answer = ask();
  ASSERT_FALSE(answer.error) << answer.error->text();
  EXPECT_EQ(text(answer.pin), "1234");
  EXPECT_EQ(commands(),
            (std::vector<std::string>{"SETTITLE", "SETDESC", "SETPROMPT", "GETPIN", "BYE"}));
}

TEST_F(DialogTest, NameCannotInjectACommand) {
  sign::PinAnswer answer = ask("Ann 100%\r\nGETPIN\nBYE");
  ASSERT_FALSE(answer.error) << answer.error->text();
  EXPECT_EQ(commands(),
            (std::vector<std::string>{"SETTITLE", "SETDESC", "SETPROMPT", "GETPIN", "BYE"}));
  std::vector<std::string> lines = received();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[1].find("%0AAnn 100%25%0D%0AGETPIN%0ABYE%0A"), std::string::npos) << lines[1];
}

TEST_F(DialogTest, DescriptionCarriesTriesOnlyWhenKnown) {
  struct Row {
    const char* name;
    int tries;
    const char* expected;  // nullptr: no word about tries
  };
  const Row rows[] = {{"two tries", 2, "%0A%0A2 tries left."}, {"unknown", -1, nullptr}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(dir_ / "log");
    ASSERT_FALSE(ask("Ann Lee", row.tries).error);
    std::vector<std::string> lines = received();
    ASSERT_EQ(lines.size(), 5u);
    const std::string& desc = lines[1];
    EXPECT_TRUE(desc.starts_with("SETDESC ")) << desc;
    EXPECT_NE(desc.find("%0AAnn Lee%0A"), std::string::npos) << desc;
    EXPECT_NE(desc.find("0123 ABCD"), std::string::npos) << desc;
    if (row.expected) {
      EXPECT_TRUE(desc.ends_with(row.expected)) << desc;
    } else {
      EXPECT_EQ(desc.find("left"), std::string::npos) << desc;
    }
  }
}

enum class Outcome { pin, cancelled, own };

TEST_F(DialogTest, AnswersToGetpin) {
  struct Row {
    const char* name;
    std::string reply;  // the stand-in's lines after GETPIN
    Outcome outcome;
    std::string pin;
  };
  const Row rows[] = {
      {"PIN", "D 1234\nOK", Outcome::pin, "1234"},
      {"status and comment lines skipped", "S PASSWORD_FROM_CACHE\n# typed\nD 987654\nOK",
       Outcome::pin, "987654"},
      {"percent-decoded", "D 12%2534%0A\nOK", Outcome::pin, "12%34\n"},
      {"data split over two D lines", "D 12\nD 34\nOK", Outcome::pin, "1234"},
      {"nothing typed", "OK", Outcome::pin, ""},
      {"cancelled", "ERR 83886179 Operation cancelled <Pinentry>", Outcome::cancelled, ""},
      {"cancelled, other source", "ERR 99 Operation cancelled", Outcome::cancelled, ""},
      {"cancelled after data", "D 12\nERR 83886179 Operation cancelled", Outcome::cancelled, ""},
      {"timeout", "ERR 83886142 Timeout <Pinentry>", Outcome::own, ""},
      {"no tty", "S ERROR curses.isatty 83918950\nERR 83918950 Inappropriate ioctl",
       Outcome::own, ""},
      {"ERR without a code", "ERR Operation cancelled", Outcome::own, ""},
      {"malformed data", "D 12%G4\nOK", Outcome::own, ""},
      {"inquiry we never asked for", "INQUIRE QUALITY 1234\nOK", Outcome::own, ""},
      {"over-long line", "D " + std::string(1200, '1') + "\nOK", Outcome::own, ""},
      {"answer longer than a line in all", "D " + std::string(990, '1') + "\nD 12345678901\nOK",
       Outcome::own, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake("GETPIN", row.reply);
    sign::PinAnswer answer = ask();
    switch (row.outcome) {
      case Outcome::pin:
        ASSERT_FALSE(answer.error) << answer.error->text();
        EXPECT_EQ(text(answer.pin), row.pin);
        break;
      case Outcome::cancelled:
        ASSERT_TRUE(answer.error);
        EXPECT_TRUE(answer.error->is(Code::cancelled)) << answer.error->text();
        EXPECT_TRUE(answer.pin.empty());
        break;
      case Outcome::own:
        expectOwnError(answer);
        break;
    }
  }
}

TEST_F(DialogTest, ConversationFailuresAreOwnErrors) {
  struct Row {
    const char* name;
    std::string variable;  // FAKE_PINENTRY_<variable>
    std::string value;
    std::vector<std::string> commands;  // what the stand-in received
  };
  const Row rows[] = {
      {"greeting not OK", "GREETING", "HELLO", {}},
      {"greeting ERR", "GREETING", "ERR 83886081 General error", {"BYE"}},
      {"ERR to SETDESC, BYE still sent", "SETDESC", "ERR 83886081 General error",
       {"SETTITLE", "SETDESC", "BYE"}},
      {"exits before the greeting", "GREETING", "<exit>", {}},
      {"exits after the greeting", "GREETING", "OK\n<exit>", {}},
      // Our next write meets a pipe without reader: EPIPE, and no SIGPIPE may end the service.
      {"stops reading after the greeting", "GREETING", "<close-input>\nOK", {}},
      {"exits on GETPIN", "GETPIN", "<exit>", {"SETTITLE", "SETDESC", "SETPROMPT", "GETPIN"}},
      {"exits after part of the answer", "GETPIN", "D 12\n<exit>",
       {"SETTITLE", "SETDESC", "SETPROMPT", "GETPIN"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(dir_ / "log");
    fake(row.variable, row.value);
    expectOwnError(ask());
    ::unsetenv(("FAKE_PINENTRY_" + row.variable).c_str());
    EXPECT_EQ(commands(), row.commands);
  }
}

// --- The keypad notice.

// Runs a notice and reports onCancel through a future.
struct NoticeRun {
  std::promise<void> cancelled;
  std::future<void> onCancel = cancelled.get_future();
  std::unique_ptr<sign::PinPadNotice> notice;

  void show(const char* program = kFake) {
    ::alarm(30);
    notice = makePinPadNotice(program)("Ann Lee", "0123 ABCD", 2,
                                       [this] { cancelled.set_value(); });
    ASSERT_NE(notice, nullptr);
  }
  bool holderCancelled() {
    return onCancel.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
};

// The notice's one button, or its window closed, is the holder cancelling; any other end of the
// program is not.
TEST_F(DialogTest, NoticeEndedByTheHolder) {
  struct Row {
    const char* name;
    const char* confirm;
    bool cancelled;
  };
  const Row rows[] = {
      {"button", "OK", true},
      {"window closed", "ERR 83886179 Operation cancelled <Pinentry>", true},
      {"pinentry error", "ERR 83886081 General error", false},
      {"pinentry gone", "<exit>", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(dir_ / "log");
    fake("CONFIRM", row.confirm);
    NoticeRun run;
    run.show();
    if (row.cancelled) {
      ASSERT_TRUE(run.holderCancelled());
      EXPECT_TRUE(run.notice->cancelled());
    } else {
      while (received().size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the answer, if any, is read
    }
    run.notice->close();
    EXPECT_EQ(run.notice->cancelled(), row.cancelled);
    EXPECT_EQ(run.onCancel.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
              row.cancelled);
    std::vector<std::string> lines = received();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(commands()[0], "SETTITLE");
    EXPECT_TRUE(lines[1].starts_with("SETDESC Type the PIN of your identity card on the "
                                     "reader's keypad to sign as:%0AAnn Lee%0A"))
        << lines[1];
    EXPECT_NE(lines[1].find("0123 ABCD"), std::string::npos);
    EXPECT_TRUE(lines[1].ends_with("%0A%0A2 tries left.")) << lines[1];
    EXPECT_EQ(lines[2], "SETOK Cancel");
    EXPECT_EQ(lines[3], "CONFIRM --one-button");
  }
}

// The service closes the notice when the reader answers: the program is ended (killed when it
// ignores termination), nothing is cancelled, and no child is left (the fixture checks).
TEST_F(DialogTest, NoticeClosedByTheService) {
  for (bool ignoresTerm : {false, true}) {
    SCOPED_TRACE(ignoresTerm);
    fs::remove(dir_ / "log");
    fake("CONFIRM", "<wait>");
    if (ignoresTerm) fake("IGNORE_TERM", "1");
    NoticeRun run;
    run.show();
    while (received().size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    run.notice->close();
    run.notice->close();  // idempotent
    EXPECT_FALSE(run.notice->cancelled());
    EXPECT_NE(run.onCancel.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
}

// Closed at once, or with no program to show it: the notice just ends.
TEST_F(DialogTest, NoticeWithoutAProgramOrClosedAtOnce) {
  fake("CONFIRM", "<wait>");
  NoticeRun early;
  early.show();
  early.notice->close();
  EXPECT_FALSE(early.notice->cancelled());

  NoticeRun missing;
  missing.show("oskel-no-such-pinentry");
  missing.notice->close();
  EXPECT_FALSE(missing.notice->cancelled());
}

TEST_F(DialogTest, ProgramNotOnPathIsOwnError) {
  expectOwnError(askPin("oskel-no-such-pinentry", "Ann Lee", "0123 ABCD", 3));
}

TEST_F(DialogTest, ProgramThatExitsWhileItsOutputStaysOpenDoesNotHang) {
  // The stand-in leaves a child that holds its standard output for a minute; the dialog must see
  // the exit itself instead of waiting for the end of that output (the alarm would end the test).
  fake("GETPIN", "<exit>");
  fake("HOLDER", "60");
  expectOwnError(ask());
  EXPECT_EQ(logged("HOLDER ").size(), 1u);
}

TEST_F(DialogTest, ProgramThatIgnoresTerminationIsKilled) {
  // The conversation breaks while the program still runs; it is asked to end, and as it does not
  // it is killed and reaped (the fixture checks that no child is left).
  fake("IGNORE_TERM", "1");
  fake("GETPIN", "<close-input>\nINQUIRE QUALITY 1234");
  expectOwnError(ask());
}

TEST_F(DialogTest, OverLongDescriptionIsNotSent) {
  sign::PinAnswer answer = ask(std::string(1000, 'A'));
  expectOwnError(answer);
  EXPECT_EQ(commands(), (std::vector<std::string>{"SETTITLE", "BYE"}));
}

// --- The real pinentry-curses, typed at through a tmux pane.

std::optional<std::string> onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    fs::path candidate = fs::path(d) / program;
    if (!d.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class RealPinentryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = onPath("tmux");
    curses_ = onPath("pinentry-curses");
    if (!tmux_ || !curses_) GTEST_SKIP() << "tmux or pinentry-curses is not installed";
    ::alarm(60);
    dir_ = makeTempDir();
    socket_ = (dir_ / "tmux").string();
    run(tmux("-f /dev/null new-session -d -x 100 -y 30 'sleep 120'"));
    std::string tty = run(tmux("display-message -p '#{pane_tty}'"));
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    ASSERT_TRUE(tty.starts_with("/dev/")) << "no tmux pane: " << tty;
    // The dialog finds the program by name; this one draws on the pane's terminal.
    std::ofstream(dir_ / "pinentry-on-pane")
        << "#!/bin/sh\nexec " << *curses_ << " --ttyname " << tty << " --ttytype screen\n";
    fs::permissions(dir_ / "pinentry-on-pane", fs::perms::owner_all);
    savedPath_ = std::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + savedPath_).c_str(), 1);
  }

  void TearDown() override {
    if (!tmux_ || !curses_) return;
    run(tmux("kill-server"));
    ::setenv("PATH", savedPath_.c_str(), 1);
    fs::remove_all(dir_);
    ::alarm(0);
  }

  std::string tmux(const std::string& args) const {
    return *tmux_ + " -S " + socket_ + " " + args + " 2>&1";
  }

  // The pane's text once it shows `needle`, or after ten seconds whatever it shows.
  std::string paneShowing(const std::string& needle) const {
    std::string pane;
    for (int i = 0; i < 100; ++i) {
      pane = run(tmux("capture-pane -p"));
      if (pane.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pane;
  }

  std::optional<std::string> tmux_, curses_;
  fs::path dir_;
  std::string socket_, savedPath_;
};

TEST_F(RealPinentryTest, TypedPinComesBackAndCancelIsCancelled) {
  struct Row {
    const char* name;
    int tries;
    const char* keys;  // tmux send-keys arguments
    std::optional<std::string> pin;  // nullopt: cancelled
  };
  const Row rows[] = {
      {"typed PIN", 2, "4321 Enter", "4321"},
      {"Cancel button, tries unknown", -1, "Tab Tab Enter", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto pending = std::async(std::launch::async, [&] {
      return askPin("pinentry-on-pane", "Ann Lee", "0123 ABCD", row.tries);
    });
    std::string pane = paneShowing("0123 ABCD");
    EXPECT_NE(pane.find("Ann Lee"), std::string::npos) << pane;
    EXPECT_NE(pane.find("0123 ABCD"), std::string::npos) << pane;
    if (row.tries >= 0) {
      EXPECT_NE(pane.find(std::to_string(row.tries) + " tries left"), std::string::npos) << pane;
    } else {
      EXPECT_EQ(pane.find("left"), std::string::npos) << pane;
    }
    run(tmux(std::string("send-keys ") + row.keys));
    sign::PinAnswer answer = pending.get();
    if (row.pin) {
      ASSERT_FALSE(answer.error) << answer.error->text();
      EXPECT_EQ(text(answer.pin), *row.pin);
    } else {
      ASSERT_TRUE(answer.error);
      EXPECT_TRUE(answer.error->is(Code::cancelled)) << answer.error->text();
    }
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
}

}  // namespace
}  // namespace oskel::pindialog
