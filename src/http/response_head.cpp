#include "http/response_head.h"

#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <ostream>  // Beast's status.ipp writes a status to a stream without including it

#include "base/sized_text.h"

namespace oskel::http {
namespace {

template <class Out>
void putField(Out& out, std::string_view name, std::string_view value) {
  out.put(name);
  out.put(": ");
  out.put(value);
  out.put("\r\n");
}

template <class Out>
void putHead(Out& out, const Response& response, unsigned version, bool keepAlive,
             std::string_view date, std::string_view status, std::string_view length) {
  namespace bhttp = boost::beast::http;
  out.put(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.put(status);
  out.put(" ");
  const auto reason =
      bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(response.status)));
  out.put(std::string_view(reason.data(), reason.size()));
  out.put("\r\n");
  for (const auto& [name, value] : response.headers) putField(out, name, value);
  putField(out, "Date", date);
  if (statusHasContent(response.status)) putField(out, "Content-Length", length);
  // HTTP/1.1 stays open unless told, HTTP/1.0 closes unless told (RFC 9112 section 9.3).
  if (version == 10 && keepAlive) putField(out, "Connection", "keep-alive");
  if (version != 10 && !keepAlive) putField(out, "Connection", "close");
  out.put("\r\n");
}

std::string_view decimal(char (&digits)[24], std::size_t n) {
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return {digits, static_cast<std::size_t>(end - digits)};
}

}  // namespace

std::size_t formatHttpDate(std::time_t when, std::span<char, 40> out) {
  // gmtime_r would read the time zone data on its first call; the calendar of std::chrono needs
  // none. Written out by hand rather than with printf, whose code the service has no other use
  // for: the day and month names are those of the IMF-fixdate, whatever the locale.
  namespace chrono = std::chrono;
  static constexpr std::string_view kDays = "SunMonTueWedThuFriSat";
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const chrono::sys_seconds at{chrono::seconds(when)};
  const chrono::sys_days day = chrono::floor<chrono::days>(at);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss time{at - day};
  char* p = out.data();
  auto text = [&](std::string_view s) { p = std::copy(s.begin(), s.end(), p); };
  auto two = [&](long n) {
    *p++ = static_cast<char>('0' + n / 10);
    *p++ = static_cast<char>('0' + n % 10);
  };
  text(kDays.substr(chrono::weekday(day).c_encoding() * 3, 3));
  text(", ");
  two(static_cast<unsigned>(date.day()));
  *p++ = ' ';
  text(kMonths.substr((static_cast<unsigned>(date.month()) - 1) * 3, 3));
  *p++ = ' ';
  // Four digits at least (RFC 9110 section 5.6.7); a clock set beyond year 9999 gets them all.
  const int year = static_cast<int>(date.year());
  for (int digits = 1000; digits > 1 && year >= 0 && year < digits; digits /= 10) *p++ = '0';
  p = std::to_chars(p, out.data() + out.size(), year).ptr;
  *p++ = ' ';
  two(time.hours().count());
  *p++ = ':';
  two(time.minutes().count());
  *p++ = ':';
  two(time.seconds().count());
  text(" GMT");
  return static_cast<std::size_t>(p - out.data());
}

void writeResponseHead(std::string& out, const Response& response, unsigned version,
                       bool keepAlive, std::string_view date) {
  char statusDigits[24], lengthDigits[24];
  const auto status = decimal(statusDigits, static_cast<std::size_t>(response.status));
  const auto length = decimal(lengthDigits, response.body.size());
  writeSized(out, [&](auto& to) {
    putHead(to, response, version, keepAlive, date, status, length);
  });
}

}  // namespace oskel::http
