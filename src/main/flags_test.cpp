// The switch parser: every rule the user meets, as one table, plus the %q quoting of values.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "main/flags.h"

namespace oskel::cli {
namespace {

// Written out rather than taken from usage(), so that a wrong listing shows.
const std::string kUsage =
    "Usage of ./oskel:\n"
    "  -check\n"
    "    \tdiagnose this computer in plain words, one line per finding with what to do: this "
    "build, the login item, the port, PC/SC, the readers and cards, the PIN dialog; changes "
    "nothing (exit status 1 when a page cannot be served)\n"
    "  -dev\n"
    "    \talso answer http://localhost:3000 (local Oskel development)\n"
    "  -from-link\n"
    "    \taccepted and ignored: a desktop link (the oskel-cindermoor: URL scheme) that starts "
    "the service passes it; the run is an ordinary service run\n"
    "  -install\n"
#if defined(OSKEL_LOGIN_ITEM_SYSTEMD)
    "    \tstart on demand: write and enable the systemd user units oskel-cindermoor.socket and "
    "oskel-cindermoor.service (an autostart entry where no user service manager runs)\n"
    "  -uninstall\n"
    "    \tstop and disable the user units and remove them and any autostart entry\n"
#else
    "    \tcopy to the user's programs folder, start at sign-in, register the oskel-cindermoor: "
    "link\n"
    "  -uninstall\n"
    "    \tundo -install\n"
#endif
    "  -version\n"
    "    \tprint the version, the allowed web origins and whether this build can sign\n";

// Expects one switch on and the other five at their defaults. Flags compares member by member, so
// a row expecting this also fails when some other switch was set.
Flags dev() { return {.dev = true}; }
Flags install() { return {.install = true}; }
// The expected text is the complaint, a line break and then the whole listing: bad("bad flag
// syntax: ---x") reads "bad flag syntax: ---x", then "Usage of ./oskel:" and the switches.
FlagExit bad(const std::string& line) { return {line + "\n" + kUsage, 2}; }
// Help that was asked for has no complaint ahead of the listing, and status 0 instead of the 2
// that FlagExit defaults to.
FlagExit help() { return {kUsage, 0}; }

struct Case {
  std::string name;
  std::vector<std::string> words;  // after the program name
  // The alternative held picks the checks: Flags means the parse must succeed, FlagExit that it
  // must fail with this text and status.
  std::variant<Flags, FlagExit> expected;
};

TEST(ParseFlags, Table) {
  // Rows about where parsing stops put a telling word behind the stop: in {"-dev", "x", "-bogus"},
  // going on past x would turn the expected success into an unknown-switch error.
  const std::vector<Case> cases = {
      {"nothing", {}, Flags{}},
      {"one dash", {"-dev"}, dev()},
      {"two dashes", {"--dev"}, dev()},
      {"from-link alone is an ordinary run", {"-from-link"}, Flags{.fromLink = true}},
      {"both runs are set; start-up picks install", {"-uninstall", "-install"},
       Flags{.install = true, .uninstall = true}},
      {"the diagnosis", {"-check", "-dev"}, Flags{.dev = true, .check = true}},
      {"the version", {"--version"}, Flags{.version = true}},
      {"value false", {"-install=false"}, Flags{}},
      {"value true after two dashes", {"--install=true"}, install()},
      {"last value wins: off", {"-dev", "--dev=0"}, Flags{}},
      {"last value wins: on", {"-dev=F", "-dev"}, dev()},
      {"double dash ends the switches", {"-dev", "--", "-install"}, dev()},
      {"a word that is not a switch ends them", {"serve", "-install"}, Flags{}},
      {"also after a switch", {"-dev", "x", "-bogus"}, dev()},
      {"a lone dash ends them", {"-", "-install"}, Flags{}},
      {"empty word ends them", {"", "-install"}, Flags{}},
      {"-h", {"-h"}, help()},
      {"-help", {"-help"}, help()},
      {"--h", {"--h"}, help()},
      {"--help, whatever its value, after a good switch", {"-dev", "--help=nonsense"}, help()},
      {"unknown switch", {"-bogus"}, bad("flag provided but not defined: -bogus")},
      {"unknown with a value", {"--bogus=1"}, bad("flag provided but not defined: -bogus")},
      {"names are case-sensitive", {"-DEV"}, bad("flag provided but not defined: -DEV")},
      {"error after a good switch", {"-dev", "-x"}, bad("flag provided but not defined: -x")},
      {"value yes", {"-install=yes"},
       bad("invalid boolean value \"yes\" for -install: parse error")},
      {"empty value", {"-dev="}, bad("invalid boolean value \"\" for -dev: parse error")},
      {"mixed case value", {"--uninstall=TrUe"},
       bad("invalid boolean value \"TrUe\" for -uninstall: parse error")},
      {"value is quoted with escapes", {"-dev=a\"b\\c\td\x01"},
       bad("invalid boolean value \"a\\\"b\\\\c\\td\\x01\" for -dev: parse error")},
      {"three dashes", {"---x"}, bad("bad flag syntax: ---x")},
      {"name starts with equals", {"-=x"}, bad("bad flag syntax: -=x")},
      {"two dashes then equals", {"--=1"}, bad("bad flag syntax: --=1")},
      {"three dashes alone", {"---"}, bad("bad flag syntax: ---")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The listing in kUsage opens with this invocation name, so another name here would break the
    // rows that expect a FlagExit.
    std::vector<std::string> args{"./oskel"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto got = parseFlags(args);
    if (const auto* flags = std::get_if<Flags>(&c.expected)) {
      // ASSERT rather than EXPECT, because dereferencing `got` without a value is undefined. The
      // streamed error is evaluated only when the check fails, which is when an error exists. A
      // failure here leaves the test, so later rows do not run.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *flags);
    } else {
      const auto& exit = std::get<FlagExit>(c.expected);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, exit.message);
      EXPECT_EQ(got.error().status, exit.status);
    }
  }
}

TEST(ParseFlags, BooleanWords) {
  for (std::string word : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(word);
    std::vector<std::string> args{"p", "-dev=" + word};
    // An expected that holds an error compares unequal to any Flags, so this one comparison also
    // checks that parsing succeeded.
    EXPECT_EQ(parseFlags(args), dev());
  }
  for (std::string word : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(word);
    // The plain -dev comes first so that the word has something to undo: with "0" the switch goes
    // true, then false. Without it, a parser that ignored the value would still return the default
    // and pass.
    std::vector<std::string> args{"p", "-dev", "-dev=" + word};
    EXPECT_EQ(parseFlags(args), Flags{});
  }
  // Near misses: "tRUE" shows that case is not folded, " true" and "true " that spaces are not
  // trimmed. Only the status is compared here; the table above covers the message text.
  for (std::string word : {"2", "yes", "on", "tRUE", " true", "true "}) {
    SCOPED_TRACE(word);
    std::vector<std::string> args{"p", "-dev=" + word};
    auto got = parseFlags(args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, 2);
  }
}

TEST(Quote, Table) {
  struct Row {
    std::string name, input, expected;
  };
  const std::vector<Row> rows = {
      {"plain", "yes", R"("yes")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"printable UTF-8 kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"é€😀\""},
      {"replacement character kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"zero-width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"byte-order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use, supplementary", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"invalid byte", "a\xff", R"("a\xff")"},
      {"truncated sequence", "\xc3", R"("\xc3")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(quote(r.input), r.expected);
  }
}

}  // namespace
}  // namespace oskel::cli
