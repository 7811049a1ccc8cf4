#include "sign/display.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "base/hex.h"
#include "base/utf8.h"

namespace oskel::sign {

namespace {

constexpr std::size_t maxNameCodePoints = 120;

// C0 and C1 controls, DEL, the line and paragraph separators (which, like a line feed, would
// put text of the name on a line of its own, such as a false confirmation code), and the
// direction overrides and isolates that could make the name shown beside the PIN entry read
// differently from its characters. The other direction marks and embeddings are harmless and
// kept.
bool dropped(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202D || cp == 0x202E || (cp >= 0x2066 && cp <= 0x2069);
}

// The Unicode White_Space property.
bool whiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string CheckCode(std::span<const std::uint8_t> digest) {
  if (digest.size() < 4) return {};
  std::string code = toHex(digest.first(2), HexCase::upper);
  code += ' ';
  code += toHex(digest.subspan(2, 2), HexCase::upper);
  return code;
}

std::optional<std::string> CleanName(std::string_view name) {
  struct Kept {
    char32_t cp;
    std::string_view bytes;
  };
  std::vector<Kept> kept;
  while (!name.empty()) {
    const std::optional<CodePoint> next = decodeUtf8(name);
    if (!next) return std::nullopt;
    if (!dropped(next->value)) {
      // Counted before trimming: padding a name with white space does not make room.
      if (kept.size() == maxNameCodePoints) return std::nullopt;
      kept.push_back({next->value, name.substr(0, next->length)});
    }
    name.remove_prefix(next->length);
  }

  auto first = std::ranges::find_if_not(kept, whiteSpace, &Kept::cp);
  auto last = std::find_if_not(kept.rbegin(), std::make_reverse_iterator(first),
                               [](const Kept& k) { return whiteSpace(k.cp); })
                  .base();
  if (first == last) return std::nullopt;
  std::string out;
  for (auto it = first; it != last; ++it) out += it->bytes;
  return out;
}

}  // namespace oskel::sign
