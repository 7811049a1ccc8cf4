#pragma once
// The command line of the service: six boolean switches (one or two dashes, `=value` with the
// boolean words, parsing stops at the first word that is not a switch or after "--", the last
// value wins). Pure: the caller prints and exits.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace oskel::cli {

struct Flags {
  bool dev = false;        // also answer the local development origin
  bool install = false;    // the install run
  bool uninstall = false;  // the uninstall run
  bool fromLink = false;   // started from the URL scheme link; accepted and never acted on
  bool check = false;      // the diagnosis run (-check)
  bool version = false;    // print what this build is (-version)

  bool operator==(const Flags&) const = default;
};

// How the process ends instead of running: the complete standard-error text and the exit status
// (2 for a bad command line, 0 for the usage listing asked for with -h or -help).
struct FlagExit {
  std::string message;
  int status = 2;
};

// `args` is the whole command line, the invocation name first (it may be empty).
[[nodiscard]] std::expected<Flags, FlagExit> parseFlags(std::span<const std::string> args);

// "Usage of <program>:" and two lines per switch, in alphabetical order of the names.
[[nodiscard]] std::string usage(std::string_view program);

// `text` as a double-quoted string literal with backslash escapes for quotes, backslashes,
// control and other non-printable characters (\x, \u or \U with lower-case hexadecimal), and
// bytes that are not UTF-8 (\x), so that any value shows unambiguously on one line.
[[nodiscard]] std::string quote(std::string_view text);

}  // namespace oskel::cli
