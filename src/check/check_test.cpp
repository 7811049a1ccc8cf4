// The diagnosis's pure parts: the hello reply, the words for each card and login-item state, the
// PIN dialog's lookup, the printed verdict. What the system answers (ports, pcscd, readers,
// cards, service managers) is tested on the bench: tests/check.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "check/check.h"
#include "check/parts.h"
#include "scripted_card.h"

namespace oskel::check {
namespace {

// Status and version are judged apart: a 200 reply keeps its status even when its body is not the
// service's hello, and only the version tells the two apart. The body must have both "ok":true and
// a version, so {"ok":true} alone and a failure that carries a version each leave it unset. A
// status line cut off inside its code, "HTTP/1.1 2", gives status 0, not 2.
TEST(ParseHello, OnlyTheServicesHelloCounts) {
  const struct {
    const char* name;
    std::string reply;
    int status;
    std::optional<std::string> version;
    bool sign;
  } cases[] = {
      {"hello", "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n{\"ok\":true,\"version\":\"0.3.0\"}\n",
       200, "0.3.0", false},
      {"hello that signs",
       "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,\"version\":\"0.4.0\",\"sign\":true}\n", 200, "0.4.0",
       true},
      {"refused origin", "HTTP/1.1 403 Forbidden\r\nContent-Length: 1\r\n\r\n\n", 403, {}, false},
      {"another program's JSON", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}", 200, {}, false},
      {"a failure", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":false,\"version\":\"0.3.0\"}", 200, {}, false},
      {"not JSON", "HTTP/1.1 200 OK\r\n\r\n<html>", 200, {}, false},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", 0, {}, false},
      {"cut short", "HTTP/1.1 2", 0, {}, false},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so the trace puts the row's name into a failure message.
    SCOPED_TRACE(c.name);
    const Hello hello = parseHello(c.reply);
    EXPECT_EQ(hello.status, c.status);
    EXPECT_EQ(hello.version, c.version);
    EXPECT_EQ(hello.sign, c.sign);
  }
}

// Leaves `certificate` and `triesLeft` at their defaults. The untouched certificate is the usable
// one, which is why the "identity card that signs" row below expects ok without setting it.
CardReport cardIn(CardReport::State state, std::optional<bool> pinPad = std::nullopt,
                  std::string error = "") {
  CardReport card;
  card.state = state;
  card.pinPad = pinPad;
  card.error = std::move(error);
  return card;
}

// Each variant copies `usable` and changes a single field, so a different verdict can only come
// from that field. The reader's own finding stays ok when the PIN is blocked or the certificate
// does not serve; the trouble shows in the second finding. Only an identity card gets that second
// finding, the other states give one.
TEST(ReaderFindings, EachCardStateHasItsVerdictAndTheCodeAPageSees) {
  CardReport usable = cardIn(CardReport::State::identityCard, true);
  usable.triesLeft = 3;
  CardReport blocked = usable;
  blocked.triesLeft = 0;
  CardReport noCertificate = usable;
  noCertificate.certificate = fail(Code::no_sign_cert);
  CardReport otherCurve = usable;
  otherCurve.certificate = fail(Code::card_unsupported);
  CardReport noLibcrypto = usable;
  noLibcrypto.certificate = fail("libcrypto.so.3 cannot be loaded");
  const struct {
    const char* name;
    CardReport card;
    std::vector<Verdict> verdicts;
    std::vector<std::string> mentions;  // one per finding
  } cases[] = {
      {"no card", {}, {Verdict::note}, {"no_card"}},
      {"held by another program", cardIn(CardReport::State::inUse), {Verdict::problem},
       {"another program"}},
      {"connect failed", cardIn(CardReport::State::failed, {}, "SCardConnect 80100017"),
       {Verdict::problem}, {"SCardConnect 80100017"}},
      {"not an identity card", cardIn(CardReport::State::notIdentityCard, false),
       {Verdict::note}, {"not_eid"}},
      {"identity card that signs", usable, {Verdict::ok, Verdict::ok}, {"keypad", "3 tries left"}},
      {"PIN blocked", blocked, {Verdict::ok, Verdict::note}, {"keypad", "pin_blocked"}},
      {"no signing certificate", noCertificate, {Verdict::ok, Verdict::note},
       {"keypad", "no_sign_cert"}},
      {"another curve", otherCurve, {Verdict::ok, Verdict::note}, {"keypad", "card_unsupported"}},
      {"libcrypto missing", noLibcrypto, {Verdict::ok, Verdict::problem},
       {"keypad", "libcrypto.so.3 cannot be loaded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Finding> findings = readerFindings("R 0", c.card);
    // This must be an ASSERT, because the loop uses the finding's index on `verdicts` and
    // `mentions`; one finding too many would read past their ends. A new row needs as many
    // mentions as verdicts.
    ASSERT_EQ(findings.size(), c.verdicts.size());
    for (std::size_t i = 0; i < findings.size(); ++i) {
      EXPECT_EQ(findings[i].verdict, c.verdicts[i]);
      EXPECT_NE(findings[i].text.find(c.mentions[i]), std::string::npos) << findings[i].text;
    }
    EXPECT_EQ(findings[0].topic, "reader \"R 0\"");
  }
}

// Three failed connects must end in three states: a reader set up without an error code means no
// card, 8010000B means the card is in use, and another code such as 80100017 is a plain failure.
// Only the failure's text is checked, the name of the call followed by the code in hex, since
// `error` explains State::failed.
TEST(ExamineCard, ConnectFailuresAreToldApart) {
  test::FakeSystem system;
  system.withoutCard("empty")
      .withoutCard("held", Error::formatted("SCardConnect", 0x8010000B))
      .withoutCard("broken", Error::formatted("SCardConnect", 0x80100017));
  EXPECT_EQ(examineCard(system, "empty").state, CardReport::State::noCard);
  EXPECT_EQ(examineCard(system, "held").state, CardReport::State::inUse);
  const CardReport broken = examineCard(system, "broken");
  EXPECT_EQ(broken.state, CardReport::State::failed);
  EXPECT_EQ(broken.error, "SCardConnect 80100017");
}

// The script lists the whole exchange in order: the reader's feature request, then three selects,
// each answered 6A 82. Only after the third refusal is the card reported as no identity card. A
// change to the commands examineCard sends, or to their order, has to be made here too.
TEST(ExamineCard, AnotherCardIsOnlyAskedForTheIdentityFileAndClosed) {
  test::ScriptedCard card;
  // The keypad question goes to the reader; a reader without features refuses it.
  card.expectControlFail(controlGetFeatureRequest, {}, Error::formatted("SCardControl", 0x8010001F))
      .expect("00 A4 08 0C 06 3F 00 DF 01 40 31", "6A 82")
      .expect("00 A4 04 0C 0F A0 00 00 00 30 29 05 70 00 AD 13 10 01 01 FF", "6A 82")
      .expect("00 A4 02 0C 02 DF 01", "6A 82");
  test::FakeSystem system;
  system.withCard("R", card);
  const CardReport report = examineCard(system, "R");
  EXPECT_EQ(report.state, CardReport::State::notIdentityCard);
  // The expected value is false, not nullopt: a card was there and the reader refused the feature
  // request, so the answer is known to be no.
  EXPECT_EQ(report.pinPad, false);
  card.verifyDone();
  // The connection must be given back exactly once, also when the card turns out to be of another
  // kind.
  EXPECT_EQ(card.closes, 1);
}

// Gives each test a scratch folder of its own, since GoogleTest builds a new fixture object for
// every test. Files and links made under `dir_` need no cleanup in the tests, as TearDown removes
// the folder with all it holds.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/check-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // Writes a small script and returns its full path. The mode is set after the file is written, so
  // the umask does not take bits away from it.
  std::string program(const std::string& name, mode_t mode = 0755) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

using PinDialog = Folder;

// Every row that signs asks for the same name, "pinentry"; what differs is where the link in bin
// points and which display variables are set. The same name therefore has to give ok for the
// desktop program and a problem for the terminal one. An empty `DISPLAY=` counts as no display.
TEST_F(PinDialog, TheProgramItsKindAndADisplayInTheServicesEnvironment) {
  Build signs;
  signs.signs = true;
  signs.pinEntry = "pinentry";
  const std::string gnome = program("pinentry-gnome3");
  const std::string curses = program("pinentry-curses");
  const std::string linkDir = dir_ + "/bin";
  ::mkdir(linkDir.c_str(), 0755);
  // The PATH handed over holds only the scratch folder, so a pinentry installed on the machine
  // cannot be found and the "not on PATH" row gives the same result everywhere.
  const std::string path = "PATH=" + linkDir;
  const struct {
    const char* name;
    Build build;
    std::string target;  // what bin/pinentry links to, "" for none
    std::vector<std::string> environment;
    Verdict verdict;
    std::string mention;
  } cases[] = {
      {"no dialog in this build", Build{}, gnome, {path, "DISPLAY=:0"}, Verdict::note,
       "sign_unsupported"},
      {"desktop program on X11", signs, gnome, {path, "DISPLAY=:0"}, Verdict::ok, "DISPLAY=:0"},
      {"desktop program on Wayland", signs, gnome, {path, "WAYLAND_DISPLAY=wayland-0"},
       Verdict::ok, "pinentry-gnome3"},
      {"not on PATH", signs, "", {path, "DISPLAY=:0"}, Verdict::problem, "not on the PATH"},
      {"terminal program", signs, curses, {path, "DISPLAY=:0"}, Verdict::problem, "terminal"},
      {"no display", signs, gnome, {path, "DISPLAY="}, Verdict::problem,
       "import-environment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The link is made anew for each row: symlink fails when the path exists, and the row without
    // a target needs the previous row's link gone. In the first row there is nothing to unlink,
    // and that failure does not matter.
    const std::string link = linkDir + "/pinentry";
    ::unlink(link.c_str());
    if (!c.target.empty()) {
      ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
    }
    const Finding f = pinDialogFinding(c.build, c.environment, "the manager's", true);
    EXPECT_EQ(f.verdict, c.verdict) << f.text;
    EXPECT_NE(f.text.find(c.mention), std::string::npos) << f.text;
  }
}

using LoginItem = Folder;

// Programs of the system stand in for the installed one: a scratch folder lies in /tmp, where a
// login item's program draws a note of its own.
TEST_F(LoginItem, WhatStartsTheServiceAndWhetherItCan) {
  Build build;
  build.program = "/usr/bin/oskel-cindermoor";
  install::LoginItemState units;
  // The base item is healthy: it is enabled, it is running, and its program /bin/sh exists and can
  // be executed. Each row spoils one part of it. /etc/passwd serves for "not executable" because
  // it is a regular file without an execute bit.
  units.what = "the user units in /u";
  units.program = "/bin/sh";
  units.enabled = true;
  units.running = true;
  units.enable = "systemctl --user enable --now s";
  units.start = "systemctl --user start s";
  auto report = [](std::vector<install::LoginItemState> items) {
    install::LoginItemReport r;
    r.items = std::move(items);
    return r;
  };
  // Changes a copy of `units`, so no row affects the next, and wraps it in a report with that
  // single item.
  auto with = [&](auto change) {
    install::LoginItemState item = units;
    change(item);
    return report({item});
  };
  const struct {
    const char* name;
    install::LoginItemReport report;
    Verdict verdict;
    std::string mention;
  } cases[] = {
      {"none", {}, Verdict::note, "/usr/bin/oskel-cindermoor -install"},
      {"enabled and listening", with([](auto&) {}), Verdict::ok, "enabled; listening now"},
      {"not enabled", with([](auto& i) { i.enabled = false; }), Verdict::note,
       "systemctl --user enable --now s"},
      {"not listening", with([](auto& i) { i.running = false; }), Verdict::note,
       "systemctl --user start s"},
      {"program gone", with([](auto& i) { i.program = "/nonexistent/oskel"; }),
       Verdict::problem, "the program does not exist"},
      {"program not executable", with([](auto& i) { i.program = "/etc/passwd"; }),
       Verdict::problem, "not an executable file"},
      {"no program named", with([](auto& i) { i.program.clear(); }), Verdict::problem,
       "names no program"},
      {"manager not there", with([](auto& i) {
         // With `running` unset the text says neither "listening now" nor "not listening now". The
         // item is still enabled, so the verdict stays ok and the reason is only added in
         // brackets.
         i.running.reset();
         i.unknownWhy = "no systemd user service manager answers";
       }),
       Verdict::ok, "cannot be asked"},
      {"in a temporary folder", with([&](auto& i) { i.program = program("oskel-cindermoor"); }),
       Verdict::note, "temporary folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Finding> findings = loginFindings(build, c.report);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].verdict, c.verdict) << findings[0].text;
    EXPECT_NE(findings[0].text.find(c.mention), std::string::npos) << findings[0].text;
  }
  install::LoginItemState entry = units;
  entry.what = "the autostart entry /a";
  const std::vector<Finding> both =
      loginFindings(build, report({units, entry}));
  // Two items give one finding each, and the note about having both comes last, hence three
  // findings and index 2.
  ASSERT_EQ(both.size(), 3u);
  EXPECT_NE(both[2].text.find("both start the service"), std::string::npos);
}

// The first row holds a note and still expects status 0, so a note alone must not make the run
// fail. The start and the end of the output are compared separately, which fixes both the order of
// the findings and the closing line after them.
TEST(Print, OneLinePerFindingAndTheVerdict) {
  for (const auto& [findings, status, last] :
       {std::tuple{std::vector<Finding>{{Verdict::ok, "a", "fine"}, {Verdict::note, "b", "see"}},
                   0, "A page can be served.\n"},
        std::tuple{std::vector<Finding>{{Verdict::problem, "c", "broken"}}, 1,
                   "A page cannot be served as it should until the problems above are solved.\n"}}) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    EXPECT_EQ(print(findings, out), status);
    // The buffer of open_memstream is read only after the stream is closed, when `text` and `size`
    // are final. The buffer belongs to the caller, so it is copied into `printed` and then freed.
    std::fclose(out);
    const std::string printed(text, size);
    std::free(text);
    EXPECT_TRUE(printed.ends_with(last)) << printed;
    EXPECT_TRUE(printed.starts_with(status == 0 ? "ok: a: fine\nnote: b: see\n"
                                                : "problem: c: broken\n"))
        << printed;
  }
}

}  // namespace
}  // namespace oskel::check
