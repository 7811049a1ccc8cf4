#include "service/decode.h"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cstddef>
#include <optional>
#include <span>
#include <variant>

#include "base/hex.h"
#include "service/routes.h"

namespace oskel::service {
namespace {

namespace json = boost::json;

// Deep enough for any nesting that fits in the largest body a route accepts, shallow enough that
// a larger input cannot exhaust the stack of the parser's recursion.
constexpr std::size_t kMaxDepth = kLargestBodyLimit;

// The code point of the well-formed UTF-8 sequence at s[i] (advancing i past it), or -1 for a
// byte that does not start one (advancing i by that one byte). Overlong forms, surrogates and
// values above U+10FFFF are not well-formed (RFC 3629).
long nextCodePoint(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  long cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return -1;
  }
  if (i + len > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) {
    ++i;
    return -1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

// The value of four hexadecimal digits at the start of `s`, or nullopt.
std::optional<unsigned> hex4(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  unsigned v = 0;
  for (const char c : s.substr(0, 4)) {
    const int digit = hexValue(c);
    if (digit < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(digit);
  }
  return v;
}

// Rewrites two things of well-formed JSON that the parser would reject, without changing
// whether any text is well-formed or which kind of value any token is:
//  - a \u escape of a lone UTF-16 surrogate becomes \uFFFD (a lone surrogate is grammatical
//    JSON, RFC 8259 section 8.2, and reads as the replacement character);
//  - the digits of a number's exponent become a single 0 (an exponent too large for the
//    parser's counter is grammatical too; no exponent's value is ever used, since a number with
//    an exponent never fits an integer field).
std::string normalise(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const char c = in[i];
    if (c == '"') {
      out += in[i++];
      while (i < n && in[i] != '"') {
        if (in[i] != '\\') {
          out += in[i++];
          continue;
        }
        const auto unit = i + 6 <= n && in[i + 1] == 'u' ? hex4(in.substr(i + 2)) : std::nullopt;
        if (unit) {
          const unsigned v = *unit;
          const bool high = v >= 0xD800 && v <= 0xDBFF, low = v >= 0xDC00 && v <= 0xDFFF;
          const auto next = i + 12 <= n && in[i + 6] == '\\' && in[i + 7] == 'u'
                                ? hex4(in.substr(i + 8))
                                : std::nullopt;
          if (high && next && *next >= 0xDC00 && *next <= 0xDFFF) {
            out += in.substr(i, 12);  // a proper surrogate pair
            i += 12;
          } else if (high || low) {
            out += "\\uFFFD";
            i += 6;
          } else {
            out += in.substr(i, 6);
            i += 6;
          }
          continue;
        }
        out += in.substr(i, 2);  // any other escape, kept as it is (the parser judges it)
        i += 2;
      }
      if (i < n) out += in[i++];  // the closing quote
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      while (i < n && std::string_view("0123456789+-.eE").find(in[i]) != std::string_view::npos) {
        const bool exponent = in[i] == 'e' || in[i] == 'E';
        out += in[i++];
        if (!exponent) continue;
        if (i < n && (in[i] == '+' || in[i] == '-')) out += in[i++];
        std::size_t digits = 0;
        while (i + digits < n && in[i + digits] >= '0' && in[i + digits] <= '9') ++digits;
        if (digits > 0) out += '0';
        i += digits;
      }
      continue;
    }
    out += in[i++];
  }
  return out;
}

// Unicode simple case folding (CaseFolding.txt, status C and S) onto lower-case ASCII: the
// record keys are ASCII, and the only non-ASCII code points that fold into ASCII are U+017F
// LATIN SMALL LETTER LONG S (onto s) and U+212A KELVIN SIGN (onto k). nullopt when some code
// point of `name` folds outside ASCII, so that it cannot match any key.
std::optional<std::string> foldToASCII(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const long cp = nextCodePoint(name, i);
    if (cp >= 'A' && cp <= 'Z') {
      out += static_cast<char>(cp - 'A' + 'a');
    } else if (cp >= 0 && cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp == 0x017F) {
      out += 's';
    } else if (cp == 0x212A) {
      out += 'k';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// One field of a record: its JSON key and where its value goes.
struct Field {
  std::string_view key;
  std::variant<bool*, std::int64_t*, std::string*> target;
};

// basic_parser events for one record. Only members of the top-level object (depth 1) are
// looked at; everything nested inside an unknown member is skipped after the parser has checked
// that it is well-formed.
class RecordHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit RecordHandler(std::span<const Field> fields) : fields_(fields) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return enter(ec, /*array=*/false); }
  bool on_object_end(std::size_t, json::error_code&) { return leave(); }
  bool on_array_begin(json::error_code& ec) { return enter(ec, /*array=*/true); }
  bool on_array_end(std::size_t, json::error_code&) { return leave(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    member_ = lookup(key_);
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return failed(ec);
    if (!member_) return true;
    if (!std::holds_alternative<std::string*>(member_->target)) return failed(ec);
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    if (!on_string_part(s, n, ec)) return false;
    if (member_) *std::get<std::string*>(member_->target) = replaceInvalidUTF8(text_);
    return valueDone();
  }

  bool on_number_part(json::string_view s, json::error_code& ec) {
    if (depth_ == 0) return failed(ec);
    if (!member_) return true;
    if (!std::holds_alternative<std::int64_t*>(member_->target)) return failed(ec);
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return number(s, ec); }

  bool on_bool(bool b, json::error_code& ec) {
    if (depth_ == 0) return failed(ec);
    if (member_) {
      if (!std::holds_alternative<bool*>(member_->target)) return failed(ec);
      *std::get<bool*>(member_->target) = b;
    }
    return valueDone();
  }
  bool on_null(json::error_code&) { return valueDone(); }  // leaves every field unchanged

  bool on_comment_part(json::string_view, json::error_code& ec) { return failed(ec); }
  bool on_comment(json::string_view, json::error_code& ec) { return failed(ec); }

 private:
  static bool failed(json::error_code& ec) {
    ec = json::make_error_code(json::error::syntax);
    return false;
  }

  bool enter(json::error_code& ec, bool array) {
    if (depth_ == 0 && array) return failed(ec);    // the top level is an object or null
    if (depth_ == 1 && member_) return failed(ec);  // no field takes a container
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  // Ends the value of a top-level member (or the top-level null).
  bool valueDone() {
    member_ = nullptr;
    text_.clear();
    return true;
  }

  // An integer field takes an optional minus and digits within the signed 64-bit range; the
  // parser has already held the text to the JSON grammar (so no leading zeros).
  bool number(json::string_view s, json::error_code& ec) {
    if (!on_number_part(s, ec)) return false;
    if (member_) {
      if (text_.find_first_of(".eE") != std::string::npos) return failed(ec);
      std::int64_t v = 0;
      const auto [end, err] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
      if (err != std::errc() || end != text_.data() + text_.size()) return failed(ec);
      *std::get<std::int64_t*>(member_->target) = v;
    }
    return valueDone();
  }

  const Field* lookup(std::string_view name) const {
    for (const auto& f : fields_)
      if (f.key == name) return &f;
    const auto folded = foldToASCII(name);
    if (!folded) return nullptr;
    for (const auto& f : fields_)
      if (foldToASCII(f.key) == folded) return &f;
    return nullptr;
  }

  std::span<const Field> fields_;
  std::size_t depth_ = 0;
  const Field* member_ = nullptr;  // the known field whose value comes next, at depth 1
  std::string key_;
  std::string text_;
};

bool decodeRecord(std::string_view body, std::span<const Field> fields) {
  const std::string text = normalise(body);
  json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // such bytes read as U+FFFD (replaceInvalidUTF8)
  json::basic_parser<RecordHandler> parser(options, fields);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // write_some stops after the first complete value; anything but white space after it fails.
  return !ec && parser.done() && used == text.size();
}

}  // namespace

std::string replaceInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (nextCodePoint(text, i) < 0)
      out += "\xEF\xBF\xBD";  // U+FFFD
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

std::optional<readRequest> decodeReadRequest(std::string_view body) {
  readRequest r;
  std::int64_t version = 0;  // held to its type, and not used
  const Field fields[] = {{"v", &version}, {"consent", &r.Consent}};
  if (!decodeRecord(body, fields)) return std::nullopt;
  return r;
}

std::optional<signRequest> decodeSignRequest(std::string_view body) {
  signRequest r;
  std::int64_t version = 0;  // held to its type, and not used
  const Field fields[] = {{"v", &version},
                          {"consent", &r.Consent},
                          {"digest", &r.Digest},
                          {"name", &r.Name},
                          {"certSha256", &r.CertSHA256}};
  if (!decodeRecord(body, fields)) return std::nullopt;
  return r;
}

}  // namespace oskel::service
