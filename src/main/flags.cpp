/*
 * Turns the command line into a Flags value, or into a FlagExit holding the text to print and the
 * exit status. One constexpr table drives both the parser and the usage listing, so a switch added
 * there is recognised and listed without further code. The parser looks a name up in the table and
 * stores the boolean through the entry's member pointer. A value that is no boolean word is echoed
 * through the quoting function, which escapes control characters and invalid bytes before they
 * reach the terminal.
 */
#include "main/flags.h"

#include "base/hex.h"
#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace oskel::cli {
namespace {

// The name is stored without dashes and compared exactly; the member pointer tells the parser
// which bool of Flags to set.
struct Switch {
  std::string_view name;
  std::string_view help;
  bool Flags::*field;
};

// What -install and -uninstall do with the login item the build chose (install/login_item.h).
#if defined(OSKEL_LOGIN_ITEM_SYSTEMD)
constexpr std::string_view kInstallHelp =
    "start on demand: write and enable the systemd user units oskel-cindermoor.socket and "
    "oskel-cindermoor.service (an autostart entry where no user service manager runs)";
constexpr std::string_view kUninstallHelp =
    "stop and disable the user units and remove them and any autostart entry";
#else
// Exactly one branch is compiled, so each must define both help names that the table below uses.
constexpr std::string_view kInstallHelp =
    "copy to the user's programs folder, start at sign-in, register the oskel-cindermoor: link";
constexpr std::string_view kUninstallHelp = "undo -install";
#endif

// Kept in alphabetical order of the names: the usage listing prints them in this order.
constexpr std::array kSwitches{
    Switch{"check",
           "diagnose this computer in plain words, one line per finding with what to do: this "
           "build, the login item, the port, PC/SC, the readers and cards, the PIN dialog; "
           "changes nothing (exit status 1 when a page cannot be served)",
           &Flags::check},
    Switch{"dev", "also answer http://localhost:3000 (local Oskel development)", &Flags::dev},
    Switch{"from-link",
           "accepted and ignored: a desktop link (the oskel-cindermoor: URL scheme) that starts "
           "the service passes it; the run is an ordinary service run",
           &Flags::fromLink},
    Switch{"install", kInstallHelp, &Flags::install},
    Switch{"uninstall", kUninstallHelp, &Flags::uninstall},
    Switch{"version", "print the version, the allowed web origins and whether this build can sign",
           &Flags::version},
};

// The boolean words; anything else is a parse error.
std::optional<bool> parseBool(std::string_view value) {
  // The comparison is exact: "tRUE", "yes" and the empty string match neither list and give
  // nullopt.
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"})
    if (value == yes) return true;
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"})
    if (value == no) return false;
  return std::nullopt;
}

// Code points that are neither letters, marks, numbers, punctuation, symbols nor the ASCII
// space, as far as they are assigned: the C1 controls, the separators (Zs, Zl, Zp), the format
// characters (Cf) and the private-use planes (Co). Printed as \u or \U escapes.
struct Range {
  // Both ends are inclusive, so a single code point is written with first equal to last.
  char32_t first, last;
};
// Searched linearly, so the order of entries is free, but the array size must be raised along with
// each added range.
constexpr std::array<Range, 34> kNonPrintable{{
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
    // Noncharacters at the end of every plane.
    {0xFFFE, 0xFFFF},   {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0x3FFFF},
    {0xEFFFE, 0xEFFFF}, {0xFFFFE, 0xFFFFF}, {0x10FFFE, 0x10FFFF},
}};

// ASCII is decided here because the table starts at 0x80: only 0x20 to 0x7E pass.
bool printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  return std::none_of(kNonPrintable.begin(), kNonPrintable.end(),
                      [c](const Range& r) { return c >= r.first && c <= r.last; });
}

}  // namespace

// Each pass removes at least one byte from the front of the text, so the loop ends on malformed
// input too.
std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto decoded = decodeUtf8(text);
    if (!decoded) {  // a byte that starts no valid sequence: shown as the byte
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      // Only one byte is dropped, so decoding resumes at the very next byte and a valid character
      // after a stray one is kept.
      text.remove_prefix(1);
      continue;
    }
    const char32_t c = decoded->value;
    const std::size_t len = decoded->length;
    // Tested before printable(), which accepts both characters and would let them through without
    // a backslash.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (printable(c)) {
      out.append(text.substr(0, len));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x80) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

std::string usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Switch& s : kSwitches) {
    out += "  -";
    out += s.name;
    out += "\n    \t";
    out += s.help;
    out += '\n';
  }
  return out;
}

// The first argument is taken as the program name and never parsed; an empty span yields default
// Flags.
std::expected<Flags, FlagExit> parseFlags(std::span<const std::string> args) {
  const std::string program = args.empty() ? std::string() : args.front();
  auto failed = [&](std::string message) {
    return std::unexpected(FlagExit{message + "\n" + usage(program), 2});
  };

  Flags flags;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Words after the stopping point are neither parsed nor reported: "-dev x -check" sets dev and
    // leaves check alone.
    std::string_view word = args[i];
    // A word that does not begin with a dash, or a lone dash, ends the switches.
    if (word.size() < 2 || word[0] != '-') break;
    // One dash or two mean the same: "-dev" and "--dev" both leave the name "dev".
    std::size_t dashes = 1;
    if (word[1] == '-') {
      if (word.size() == 2) break;  // "--": dropped, and the switches end
      dashes = 2;
    }
    std::string_view name = word.substr(dashes);
    // Refuses words such as "---dev" and "-=true", which have no usable name after the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failed("bad flag syntax: " + std::string(word));

    // Kept optional to tell "-dev", which has no value and means true, from "-dev=", whose empty
    // value is a parse error.
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const auto* found = std::find_if(kSwitches.begin(), kSwitches.end(),
                                     [&](const Switch& s) { return s.name == name; });
    if (found == kSwitches.end()) {
      // Reached only when the table has no such name; asking for help yields the usage text with
      // status 0, not 2.
      if (name == "h" || name == "help") return std::unexpected(FlagExit{usage(program), 0});
      return failed("flag provided but not defined: -" + std::string(name));
    }
    bool on = true;
    if (value) {
      auto parsed = parseBool(*value);
      if (!parsed)
        return failed("invalid boolean value " + quote(*value) + " for -" + std::string(name) +
                      ": parse error");
      on = *parsed;
    }
    // A repeated switch overwrites the earlier one, so "-dev -dev=false" ends with dev off.
    flags.*(found->field) = on;
  }
  return flags;
}

}  // namespace oskel::cli
