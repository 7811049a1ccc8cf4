#pragma once
// Error values of the whole service. A handful of failures are shared, process-wide values that
// callers recognise by identity (their `Code`), also after context has been added to the text;
// every other failure is an `other` error that only carries its text. Errors are returned as
// values (`Result`, `Status`), never thrown across layers.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"

namespace oskel {

// The shared error values. Their names are also the reply codes that reach the web page.
enum class Code : std::uint8_t {
  other,  // a plain or formatted error; reported to the page as "card_error"
  no_reader,
  no_card,
  not_eid,
  refused_apdu,
  no_sign_cert,
  card_unsupported,
  cert_changed,
  pin_wrong,
  pin_blocked,
  cancelled,
  pin_format,
  sign_unsupported,
  bad_request,
  consent,  // the request did not say "consent":true
  busy,     // another card operation holds the card
};

// The text of a shared error value ("no_reader", ...); "other" for Code::other.
std::string_view codeText(Code code);

class Error {
 public:
  // One of the shared values, recognised by identity.
  static Error shared(Code code) { return Error(code, std::string(codeText(code))); }
  // A plain error carrying only its text (never equal to a shared value, whatever the text).
  static Error other(std::string text) { return Error(Code::other, std::move(text)); }
  // "name %08X": a failing call and its status as eight upper-case hexadecimal digits.
  static Error formatted(std::string_view call, std::uint32_t status);

  Code code() const { return code_; }
  const std::string& text() const { return text_; }
  bool is(Code code) const { return code != Code::other && code_ == code; }

  // The same error, identity kept, with context in front of its text.
  Error wrapped(std::string_view context) const {
    return Error(code_, std::string(context) + ": " + text_);
  }

 private:
  Error(Code code, std::string text) : code_(code), text_(std::move(text)) {}
  Code code_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning a shared error value.
inline std::unexpected<Error> fail(Code code) { return std::unexpected(Error::shared(code)); }
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error::other(std::move(text)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace oskel

// Early return of the error of an expression yielding Status or Result<T>.
#define OSKEL_TRY(expr)                                           \
  do {                                                            \
    if (auto oskel_try_ = (expr); !oskel_try_)                    \
      return std::unexpected(std::move(oskel_try_).error());      \
  } while (false)

#define OSKEL_CONCAT_INNER(a, b) a##b
#define OSKEL_CONCAT(a, b) OSKEL_CONCAT_INNER(a, b)
// `OSKEL_ASSIGN_OR_RETURN(auto x, f());` declares x from a Result or returns its error.
#define OSKEL_ASSIGN_OR_RETURN(lhs, expr) \
  OSKEL_ASSIGN_OR_RETURN_IMPL(OSKEL_CONCAT(oskel_result_, __LINE__), lhs, expr)
#define OSKEL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)           \
  auto tmp = (expr);                                          \
  if (!tmp) return std::unexpected(std::move(tmp).error());   \
  lhs = std::move(*tmp)
