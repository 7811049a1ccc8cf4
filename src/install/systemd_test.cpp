// The systemd back end's texts: the two units and the autostart entry written out in full, the
// quoting of the program's path in each, and where they go.

#include "install/systemd.h"

#include <gtest/gtest.h>

#include <string>

#include "environment.h"

namespace oskel::install {
namespace {

TEST(UserUnits, SocketUnitListensOnLoopbackForSocketsTarget) {
  EXPECT_EQ(socketUnit(),
            "[Unit]\n"
            "Description=Oskel Cindermoor identity-card service (listening socket)\n"
            "\n"
            "[Socket]\n"
            "ListenStream=127.0.0.1:47613\n"
            "Accept=no\n"
            "FreeBind=no\n"
            "\n"
            "[Install]\n"
            "WantedBy=sockets.target\n");
}

TEST(UserUnits, ServiceUnitRunsTheProgramBehindItsSocketWithoutPrivileges) {
  EXPECT_EQ(serviceUnit("/usr/bin/oskel-cindermoor").value_or("refused"),
            "[Unit]\n"
            "Description=Oskel Cindermoor identity-card service\n"
            "Requires=oskel-cindermoor.socket\n"
            "After=oskel-cindermoor.socket\n"
            "\n"
            "[Service]\n"
            "ExecStart=/usr/bin/oskel-cindermoor\n"
            "# No private /tmp, /run or home: the PIN dialog needs the display's sockets and the\n"
            "# session bus, and PC/SC needs pcscd's socket in /run/pcscd.\n"
            "NoNewPrivileges=yes\n"
            "LockPersonality=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "RestrictNamespaces=yes\n"
            "SystemCallArchitectures=native\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
            "UMask=0077\n");
}

TEST(UserUnits, AutostartEntryRunsTheProgramInTheDesktopSession) {
  EXPECT_EQ(autostartEntry("/home/u/bin/oskel-cindermoor"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Oskel Cindermoor\n"
            "Comment=Lets the Oskel web page read the identity card\n"
            "Exec=/home/u/bin/oskel-cindermoor\n"
            "Terminal=false\n"
            "NoDisplay=true\n");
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
  }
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
