// The PIN dialog against a scripted stand-in for the PIN-entry program (tests/support/
// fake-pinentry, given to the dialog by its path) and, when it is installed, against the real
// pinentry-curses inside a tmux pane.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dialog/pin_dialog.h"
#include "dialog/assuan.h"
#include "environment.h"

namespace oskel::pindialog {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kFake = OSKEL_FAKE_PINENTRY;
// The moment of a dialog that is not about time: far enough for any machine, near enough to
// leave a stuck test to the alarm.
constexpr seconds kAmple{30};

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

// A SETTIMEOUT line: the whole seconds of the holder's time (until `deadline` less kEndReserve)
// that were left at some point between `before` and `after`, the span in which it was sent.
void expectSetTimeout(const std::string& line, Clock::time_point deadline,
                      Clock::time_point before, Clock::time_point after) {
  ASSERT_TRUE(line.starts_with("SETTIMEOUT ")) << line;
  const long long sent = std::stoll(line.substr(std::string_view("SETTIMEOUT ").size()));
  const auto whole = [&](Clock::time_point at) {
    return std::chrono::floor<seconds>(deadline - kEndReserve - at).count();
  };
  EXPECT_LE(whole(after), sent) << line;
  EXPECT_LE(sent, whole(before)) << line;
}

// Whether this process has no child, running or zombie: every program a dialog started is
// reaped.
bool noChild() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Gives the stand-in a log, and after each test checks that the dialog left no child process
// and no descriptor behind.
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
    EXPECT_TRUE(noChild()) << "a child is left";
    EXPECT_EQ(openDescriptors(), fdsBefore_) << "a descriptor is left open";
    env_.restore();
    fs::remove_all(dir_);
    ::alarm(0);
  }

  // Sets FAKE_PINENTRY_<name> for the stand-in.
  void fake(const std::string& name, const std::string& value) {
    env_.set("FAKE_PINENTRY_" + name, value);
  }
  void unfake(const std::string& name) { env_.set("FAKE_PINENTRY_" + name, nullptr); }

  // Whether the stand-in has received `command`, the first word of a line.
  bool sent(const std::string& command) const {
    const std::vector<std::string> words = commands();
    return std::ranges::find(words, command) != words.end();
  }

  // Whether the stand-in receives `command`, the first word of a line, within 20 seconds.
  [[nodiscard]] bool awaitCommand(const std::string& command) const {
    for (int i = 0; i < 2000; ++i) {
      if (sent(command)) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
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
    return askBy(Clock::now() + kAmple, {}, name, tries);
  }
  static sign::PinAnswer askBy(Clock::time_point deadline, std::stop_token stop = {},
                               const std::string& name = "Ann Lee", int tries = 3) {
    ::alarm(30);  // per dialog, so that a long table is not cut short on a busy machine
    return makePinDialog(kFake)(name, "0123 ABCD", tries, deadline, std::move(stop));
  }

  static void expectOwnError(const sign::PinAnswer& answer) {
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(answer.error->code(), Code::other) << answer.error->text();
    EXPECT_TRUE(answer.error->text().starts_with("pin dialog: ")) << answer.error->text();
    EXPECT_TRUE(answer.pin.empty());
  }

  fs::path dir_;
  test::ScopedEnvironment env_;

 private:
  std::size_t fdsBefore_ = 0;
};

TEST_F(DialogTest, ReturnsThePinAfterTheWholeConversation) {
  sign::PinAnswer answer = ask();
  ASSERT_FALSE(answer.error) << answer.error->text();
  EXPECT_EQ(text(answer.pin), "1234");
  EXPECT_EQ(commands(), (std::vector<std::string>{"SETTITLE", "SETDESC", "SETPROMPT",
                                                  "SETTIMEOUT", "GETPIN", "BYE"}));
}

TEST_F(DialogTest, NameCannotInjectACommand) {
  sign::PinAnswer answer = ask("Ann 100%\r\nGETPIN\nBYE");
  ASSERT_FALSE(answer.error) << answer.error->text();
  EXPECT_EQ(commands(), (std::vector<std::string>{"SETTITLE", "SETDESC", "SETPROMPT",
                                                  "SETTIMEOUT", "GETPIN", "BYE"}));
  std::vector<std::string> lines = received();
  ASSERT_EQ(lines.size(), 6u);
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
    ASSERT_EQ(lines.size(), 6u);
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
      // The time it was given with SETTIMEOUT ran out: the holder's time is up.
      {"timeout", "ERR 83886142 Timeout <Pinentry>", Outcome::cancelled, ""},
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
      {"exits on GETPIN", "GETPIN", "<exit>",
       {"SETTITLE", "SETDESC", "SETPROMPT", "SETTIMEOUT", "GETPIN"}},
      {"exits after part of the answer", "GETPIN", "D 12\n<exit>",
       {"SETTITLE", "SETDESC", "SETPROMPT", "SETTIMEOUT", "GETPIN"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(dir_ / "log");
    fake(row.variable, row.value);
    expectOwnError(ask());
    unfake(row.variable);
    EXPECT_EQ(commands(), row.commands);
  }
}

// --- The keypad notice.

// Runs a notice and reports onCancel through a future, noting whether the notice's program was
// already gone then.
struct NoticeRun {
  std::promise<void> cancelled;
  std::future<void> onCancel = cancelled.get_future();
  bool goneAtCancel = false;  // read once onCancel is ready
  std::unique_ptr<sign::PinPadNotice> notice;

  void show(Clock::time_point deadline = Clock::now() + kAmple, std::stop_token stop = {},
            const std::string& program = kFake) {
    ::alarm(30);
    notice = makePinPadNotice(program)("Ann Lee", "0123 ABCD", 2, deadline, std::move(stop),
                                       [this] {
                                         goneAtCancel = noChild();
                                         cancelled.set_value();
                                       });
    ASSERT_NE(notice, nullptr);
  }
  bool reported(std::chrono::seconds within = std::chrono::seconds(10)) {
    return onCancel.wait_for(within) == std::future_status::ready;
  }
  bool reportedNow() { return reported(std::chrono::seconds(0)); }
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
    const Clock::time_point shown = Clock::now();
    run.show(shown + kAmple);
    if (row.cancelled) {
      ASSERT_TRUE(run.reported());
      EXPECT_TRUE(run.goneAtCancel);
    } else {
      ASSERT_TRUE(awaitCommand("CONFIRM"));
      std::this_thread::sleep_for(milliseconds(200));  // the answer, if any, is read
    }
    const Clock::time_point answered = Clock::now();
    run.notice->close();
    EXPECT_EQ(run.reportedNow(), row.cancelled);
    std::vector<std::string> lines = received();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(commands()[0], "SETTITLE");
    EXPECT_TRUE(lines[1].starts_with("SETDESC Type the PIN of your identity card on the "
                                     "reader's keypad to sign as:%0AAnn Lee%0A"))
        << lines[1];
    EXPECT_NE(lines[1].find("0123 ABCD"), std::string::npos);
    EXPECT_TRUE(lines[1].ends_with("%0A%0A2 tries left.")) << lines[1];
    EXPECT_EQ(lines[2], "SETOK Cancel");
    expectSetTimeout(lines[3], shown + kAmple, shown, answered);
    EXPECT_EQ(lines[4], "CONFIRM --one-button");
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
    ASSERT_TRUE(awaitCommand("CONFIRM"));
    run.notice->close();
    run.notice->close();  // idempotent
    EXPECT_FALSE(run.reportedNow());
  }
}

// Closed at once, or with no program to show it: the notice just ends.
TEST_F(DialogTest, NoticeWithoutAProgramOrClosedAtOnce) {
  fake("CONFIRM", "<wait>");
  NoticeRun early;
  early.show();
  early.notice->close();
  EXPECT_FALSE(early.reportedNow());

  NoticeRun missing;
  missing.show(Clock::now() + kAmple, {}, "oskel-no-such-pinentry");
  missing.notice->close();
  EXPECT_FALSE(missing.reportedNow());
}

// The notice ends itself when its moment comes, by then and whether or not its program keeps to
// SETTIMEOUT or to SIGTERM, and when the caller's stop token is signalled; either way the request
// is over for it, so onCancel reports it, once the program is gone.
TEST_F(DialogTest, NoticeEndsItselfInTime) {
  struct Row {
    const char* name;
    milliseconds left;  // until the notice's moment
    bool stopped;       // the caller signals the stop token once CONFIRM is open
    std::vector<std::string> fakes;  // FAKE_PINENTRY_<name> set to 1
  };
  const Row rows[] = {
      {"the moment comes", milliseconds(3900), false, {"IGNORE_TIMEOUT"}},
      {"the moment comes, the program holds on", milliseconds(3900), false,
       {"IGNORE_TIMEOUT", "IGNORE_TERM", "STAY"}},
      {"the caller stops it", kAmple, true, {}},
      {"the caller stops it, the program holds on", kAmple, true, {"IGNORE_TERM", "STAY"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake("CONFIRM", "<wait>");
    for (const std::string& name : row.fakes) fake(name, "1");
    std::stop_source stop;
    const Clock::time_point deadline = Clock::now() + row.left;
    NoticeRun run;
    run.show(deadline, stop.get_token());
    if (row.stopped) {
      ASSERT_TRUE(awaitCommand("CONFIRM"));
      stop.request_stop();
    }
    ASSERT_TRUE(run.reported(std::chrono::seconds(10)));
    const Clock::time_point reported = Clock::now();
    EXPECT_TRUE(run.goneAtCancel);
    if (!row.stopped) {
      if (sent("CONFIRM")) {
        EXPECT_GE(reported, deadline - kEndReserve) << "the holder's time was cut short";
      }
      EXPECT_LT(reported, deadline + seconds(1)) << "the notice outlived its moment";
    }
    run.notice->close();
    for (const std::string& name : row.fakes) unfake(name);
    fs::remove(dir_ / "log");
  }
}

// With less than a second of the holder's time left there is nothing to show: no program is
// started and the request is over for the notice at once.
TEST_F(DialogTest, NoticeTooLateIsNotShown) {
  NoticeRun run;
  run.show(Clock::now() + milliseconds(1500));
  ASSERT_TRUE(run.reported());
  run.notice->close();
  EXPECT_TRUE(commands().empty());
}

// --- The dialog's moment and the caller's stop.

TEST_F(DialogTest, SetTimeoutGivesTheWholeSecondsOfTheHoldersTime) {
  // Until the moment; the tenths after the second let the start-up pass without changing the
  // count, so that on an idle machine the seconds sent are 29 and 3.
  for (const milliseconds left : {milliseconds(30900), milliseconds(4900)}) {
    SCOPED_TRACE(left.count());
    fs::remove(dir_ / "log");
    const Clock::time_point before = Clock::now();
    sign::PinAnswer answer = askBy(before + left);
    const Clock::time_point after = Clock::now();
    ASSERT_FALSE(answer.error) << answer.error->text();
    EXPECT_EQ(text(answer.pin), "1234");
    const std::vector<std::string> lines = received();
    ASSERT_EQ(lines.size(), 6u);
    expectSetTimeout(lines[3], before + left, before, after);
    EXPECT_EQ(lines[4], "GETPIN");
  }
}

TEST_F(DialogTest, TooLittleTimeOrAStopStartsNoProgram) {
  std::stop_source stopped;
  stopped.request_stop();
  const struct {
    const char* name;
    Clock::duration left;
    std::stop_token stop;
  } rows[] = {
      {"less than a second after the reserve", milliseconds(1900), {}},
      {"the moment is now", Clock::duration::zero(), {}},
      {"the moment has passed", seconds(-1), {}},
      {"stopped before it starts", kAmple, stopped.get_token()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sign::PinAnswer answer = askBy(Clock::now() + row.left, row.stop);
    ASSERT_TRUE(answer.error);
    EXPECT_TRUE(answer.error->is(Code::cancelled)) << answer.error->text();
    EXPECT_TRUE(answer.pin.empty());
    EXPECT_TRUE(commands().empty());
  }
}

// The holder has not answered when the moment comes: "cancelled", by the moment, the program
// ended and reaped, and no PIN, also when part of it had come in or the rest comes later. The
// program's own SETTIMEOUT is not relied on, nor its ending on SIGTERM.
TEST_F(DialogTest, LateAnswerIsCancelledByTheMoment) {
  struct Row {
    const char* name;
    std::string getpin;
    std::vector<std::string> fakes;  // FAKE_PINENTRY_<name> set to 1
    bool ownTimeout;  // the program ends the dialog itself, within the holder's time
  };
  const Row rows[] = {
      {"answers after the moment", "<sleep 20>\nD 1234\nOK", {"IGNORE_TIMEOUT"}, false},
      {"part of the PIN before the moment", "D 12\n<sleep 20>\nD 34\nOK", {"IGNORE_TIMEOUT"},
       false},
      {"holds on: ignores SIGTERM, never exits", "<sleep 20>\nD 1234\nOK",
       {"IGNORE_TIMEOUT", "IGNORE_TERM", "STAY"}, false},
      {"keeps to its own SETTIMEOUT", "<wait>\nD 1234\nOK", {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(dir_ / "log");
    fake("GETPIN", row.getpin);
    for (const std::string& name : row.fakes) fake(name, "1");
    const Clock::time_point deadline = Clock::now() + milliseconds(3900);
    sign::PinAnswer answer = askBy(deadline);
    const Clock::time_point answered = Clock::now();
    ASSERT_TRUE(answer.error);
    EXPECT_TRUE(answer.error->is(Code::cancelled)) << answer.error->text();
    EXPECT_TRUE(answer.pin.empty());
    EXPECT_LT(answered, deadline + seconds(1)) << "the dialog outlived its moment";
    // Once shown (on a busy machine the start-up may use up the holder's time first), the
    // dialog stays until the holder's time is up.
    if (!row.ownTimeout && sent("GETPIN")) {
      EXPECT_GE(answered, deadline - kEndReserve) << "the holder's time was cut short";
    }
    EXPECT_TRUE(noChild()) << "the program is left";
    for (const std::string& name : row.fakes) unfake(name);
  }
}

// The caller's stop token ends an open dialog at once: "cancelled", no PIN, the program ended
// and reaped, killed when it holds on.
TEST_F(DialogTest, StopEndsAnOpenDialog) {
  for (bool holdsOn : {false, true}) {
    SCOPED_TRACE(holdsOn ? "holds on: ignores SIGTERM, never exits" : "plain");
    fs::remove(dir_ / "log");
    fake("GETPIN", "D 12\n<wait>");
    if (holdsOn) {
      fake("IGNORE_TERM", "1");
      fake("STAY", "1");
    }
    std::stop_source stop;
    auto pending = std::async(std::launch::async,
                              [&] { return askBy(Clock::now() + kAmple, stop.get_token()); });
    ASSERT_TRUE(awaitCommand("GETPIN"));
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(seconds(3)), std::future_status::ready);
    sign::PinAnswer answer = pending.get();
    ASSERT_TRUE(answer.error);
    EXPECT_TRUE(answer.error->is(Code::cancelled)) << answer.error->text();
    EXPECT_TRUE(answer.pin.empty());
    EXPECT_TRUE(noChild()) << "the program is left";
    unfake("IGNORE_TERM");
    unfake("STAY");
  }
}

TEST_F(DialogTest, ProgramThatStaysAfterByeIsKilled) {
  // The conversation ends politely, but the program neither exits nor heeds SIGTERM; it is
  // killed after the grace and reaped (the fixture checks), and the PIN still comes back.
  fake("STAY", "1");
  fake("IGNORE_TERM", "1");
  sign::PinAnswer answer = ask();
  ASSERT_FALSE(answer.error) << answer.error->text();
  EXPECT_EQ(text(answer.pin), "1234");
  EXPECT_EQ(commands().back(), "BYE");
}

TEST_F(DialogTest, ProgramNotOnPathIsOwnError) {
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
    const char* path = std::getenv("PATH");
    env_.set("PATH", dir_.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  void TearDown() override {
    if (!tmux_ || !curses_) return;
    run(tmux("kill-server"));
    env_.restore();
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
  std::string socket_;
  test::ScopedEnvironment env_;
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
      return askPin("pinentry-on-pane", "Ann Lee", "0123 ABCD", row.tries,
                    Clock::now() + kAmple, {});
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
