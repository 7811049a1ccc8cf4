/*
 * Checks the base helpers: UTF-8 decoding, hexadecimal digits, wiping and child processes. The
 * decoder runs over a table of accepted and rejected inputs, the wiping test looks at the buffers
 * afterwards, and the child tests start real programs. Where output is captured through a pipe,
 * order matters: spawn, close the parent's write end, read to the end, then wait for the child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/child.h"
#include "base/fd.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "base/wipe.h"

namespace oskel {
namespace {

TEST(Utf8, DecodesOnlyWellFormedSequences) {
  struct Row {
    const char* name;
    std::string input;
    std::optional<CodePoint> expected;
  };
  const Row rows[] = {
      {"ASCII", "A rest", CodePoint{U'A', 1}},
      {"NUL", std::string(1, '\0'), CodePoint{0, 1}},
      {"two bytes", "\xC3\xA9", CodePoint{0xE9, 2}},
      {"three bytes", "\xE2\x82\xAC", CodePoint{0x20AC, 3}},
      {"four bytes, the last code point", "\xF4\x8F\xBF\xBF", CodePoint{0x10FFFF, 4}},
      {"empty", "", std::nullopt},
      {"a lone continuation byte", "\x80", std::nullopt},
      {"overlong two bytes", "\xC0\xAF", std::nullopt},
      {"overlong three bytes", "\xE0\x80\xAF", std::nullopt},
      {"overlong four bytes", "\xF0\x80\x80\xAF", std::nullopt},
      {"a surrogate", "\xED\xA0\x80", std::nullopt},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
      {"F5 and above", "\xF5\x80\x80\x80", std::nullopt},
      {"cut short", "\xE2\x82", std::nullopt},
      {"a broken continuation", "\xE2\x28\xA1", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = decodeUtf8(row.input);
    // ASSERT rather than EXPECT: a mismatch ends the test here, so row.expected holds a value
    // whenever got does.
    ASSERT_EQ(got.has_value(), row.expected.has_value());
    if (got) {
      EXPECT_EQ(got->value, row.expected->value);
      EXPECT_EQ(got->length, row.expected->length);
    }
  }
}

TEST(Hex, DigitsBothWays) {
  EXPECT_EQ(hexValue('0'), 0);
  EXPECT_EQ(hexValue('9'), 9);
  EXPECT_EQ(hexValue('a'), 10);
  EXPECT_EQ(hexValue('F'), 15);
  // Neighbours of the digit ranges: '/' and ':' lie around 0-9, '@' and 'G' around A-F, '`' and
  // 'g' around a-f. The explicit length 9 keeps the final NUL in the string.
  for (char c : std::string("gG/:@`x \0", 9)) EXPECT_EQ(hexValue(c), -1) << int(c);
  const std::vector<std::uint8_t> bytes{0x00, 0x9F, 0xAB, 0xFF};
  EXPECT_EQ(toHex(bytes), "009fabff");
  EXPECT_EQ(toHex(bytes, HexCase::upper), "009FABFF");
  std::string out = "x";
  // 0x1F600 has five digits, so asking for eight pads it with three zeros; the "x" already there
  // must survive.
  appendHex(out, 0x1F600, 8);
  EXPECT_EQ(out, "x0001f600");
}

TEST(Wipe, ZeroesOnEveryPath) {
  std::vector<std::uint8_t> secret{1, 2, 3, 4};
  {
    // The guard's destructor runs at the inner brace, before the vector is compared with zeros.
    ScopedWipe guard(secret);
    EXPECT_EQ(secret[0], 1);
  }
  EXPECT_EQ(secret, std::vector<std::uint8_t>(4, 0));
  std::string text = "1234";
  wipe(text);
  EXPECT_EQ(text, std::string(4, '\0'));
}

TEST(Child, RunsWaitsAndReportsWhyItCouldNotStart) {
  const std::vector<std::string> exits3{"sh", "-c", "exit 3"};
  auto pid = spawnChild(exits3);
  ASSERT_TRUE(pid) << pid.error().text();
  const int status = waitChild(*pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  const std::vector<std::string> missing{"oskel-no-such-program"};
  auto none = spawnChild(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "No such file or directory");

  // Standard output onto a pipe; standard input from /dev/null reads as empty.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  const std::vector<std::string> echo{"sh", "-c", "cat; printf ok"};
  auto child = spawnChild(echo, {.out = writeEnd.get()});
  ASSERT_TRUE(child);
  // The child has its own copy of the write end. With this one still open, the read loop would
  // never meet end of file and the test would hang.
  writeEnd.reset();
  char buffer[16] = {};
  std::string got;
  for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  EXPECT_EQ(got, "ok");
  EXPECT_EQ(waitChild(*child), 0);
}

// Whatever the process holds, close-on-exec or not, the child gets its three streams only.
TEST(Child, StartsWithItsThreeStreamsOnly) {
  Fd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable);
  // F_DUPFD takes the lowest free descriptor from 200 up and leaves close-on-exec off, so a plain
  // exec would pass it on.
  Fd high(::fcntl(inheritable.get(), F_DUPFD, 200));
  ASSERT_TRUE(high);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  // The shell lists its own descriptors; "exit" keeps it from becoming ls.
  const std::vector<std::string> list{"sh", "-c", "ls /proc/$$/fd; exit 0"};
  auto child = spawnChild(list, {.in = inheritable.get(), .out = writeEnd.get()});
  ASSERT_TRUE(child) << child.error().text();
  writeEnd.reset();
  char buffer[64] = {};
  std::string got;
  for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  EXPECT_EQ(waitChild(*child), 0);
  // ls sorts the names and writes one per line into a pipe, so an extra descriptor would show as
  // an extra line.
  EXPECT_EQ(got, "0\n1\n2\n");
}

}  // namespace
}  // namespace oskel
