#include "http/server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <utility>

#ifndef OSKEL_PRODUCTION_ORIGIN
#error "OSKEL_PRODUCTION_ORIGIN must name the production web origin"
#endif

namespace oskel::http {
namespace {

constexpr std::string_view kRead = "/v1/read";
constexpr std::string_view kHello = "/v1/hello";
constexpr std::string_view kSignCert = "/v1/sign-cert";
constexpr std::string_view kSign = "/v1/sign";

constexpr std::array<const char*, 1> kProductionOrigins{OSKEL_PRODUCTION_ORIGIN};
constexpr std::array<const char*, 1> kDevOrigins{kDevOrigin};

bool isAPIPath(std::string_view path) {
  return path == kRead || path == kHello || path == kSignCert || path == kSign;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// The media type of a Content-Type value: the part before ";", trimmed, in lower case. Media
// types are compared without regard to ASCII case (RFC 9110, section 8.3.1).
std::string mediaType(std::string_view value) {
  std::string type(trimSpace(value.substr(0, value.find(';'))));
  std::ranges::transform(type, type.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return type;
}

}  // namespace

std::unique_ptr<Server> NewServer(bool dev, SystemOpener open) {
  auto s = std::make_unique<Server>();
  s->origins.insert(kProductionOrigins.begin(), kProductionOrigins.end());
  if (dev) s->origins.insert(kDevOrigins.begin(), kDevOrigins.end());
  s->host = "127.0.0.1:" + std::to_string(kPort);
  s->open = std::move(open);
  return s;
}

std::size_t Server::bodyLimit(std::string_view path) { return path == kSign ? 2048 : 1024; }

bool Server::gate(const Request& r, Response& w) const {
  if (r.host != host) {
    refuse(w, 421);
    return true;
  }
  const std::string_view origin = r.header("Origin");
  if (!origins.contains(std::string(origin))) {
    refuse(w, 403);
    return true;
  }
  if (!isAPIPath(r.path)) {
    refuse(w, 404);
    return true;
  }
  w.set("Access-Control-Allow-Origin", origin);
  w.set("Vary", "Origin");
  w.set("Cache-Control", "no-store");
  w.set("X-Content-Type-Options", "nosniff");
  if (r.method == "OPTIONS") {
    if (r.header("Access-Control-Request-Method") != "POST") {
      refuse(w, 403);
      return true;
    }
    w.set("Access-Control-Allow-Methods", "POST");
    w.set("Access-Control-Allow-Headers", "Content-Type");
    w.set("Access-Control-Allow-Private-Network", "true");
    w.set("Access-Control-Max-Age", "600");
    w.status = 204;
    w.body.clear();
    return true;
  }
  if (r.method != "POST") {
    refuse(w, 405);
    return true;
  }
  if (mediaType(r.header("Content-Type")) != "application/json") {
    refuse(w, 415);
    return true;
  }
  return false;
}

std::optional<Response> Server::admit(const Request& head) const {
  Response w;
  if (gate(head, w)) return w;
  return std::nullopt;
}

Response Server::ServeHTTP(const Request& request) {
  Response w;
  if (gate(request, w)) return w;
  const std::string_view path = request.path;
  if (request.bodyFailed || request.body.size() > bodyLimit(path)) {
    refuse(w, 413);
    return w;
  }
  if (path == kSignCert || path == kSign) {
    serveSign(w, path, request.body);
    return w;
  }
  const auto req = decodeReadRequest(request.body);
  if (!req) {
    refuse(w, 400);
    return w;
  }
  if (path == kHello) {
    writeJSON(w, {.OK = true, .Sign = signAvailable()});
    return w;
  }
  // The read flow: consent before the lock; the lock only tried.
  if (!req->Consent) {
    writeJSON(w, {.Code = "consent"});
    return w;
  }
  auto hold = tryHold();
  if (!hold) {
    writeJSON(w, {.Code = "busy"});
    return w;
  }
  writeJSON(w, read());
  w.hold = std::move(*hold);  // released once the session has written and dropped the reply
  return w;
}

std::optional<Hold> Server::tryHold() {
  if (!mu.try_lock()) return std::nullopt;
  return Hold(&mu, [](void* m) { static_cast<TryMutex*>(m)->unlock(); });
}

readResponse Server::read() {
  readResponse reply;
  // The files are encoded and zeroed inside the operation, so before the system is released.
  const Status status = withSystem([&reply](System& system) -> Status {
    OSKEL_ASSIGN_OR_RETURN(card::EIDFiles files, card::ReadFromReaders(system));
    reply = readReply(files);
    return {};
  });
  if (!status) return {.Code = code(status.error())};
  return reply;
}

readResponse readReply(card::EIDFiles& files) {
  readResponse reply{.OK = true,
                     .ID = b64(files.ID),
                     .Address = b64(files.Address),
                     .IDSig = b64(files.IDSig),
                     .AddrSig = b64(files.AddrSig),
                     .RRNCert = b64(files.RRNCert)};
  wipe(files.ID);
  wipe(files.Address);
  wipe(files.IDSig);
  wipe(files.AddrSig);
  return reply;
}

void refuse(Response& w, int status) {
  w.erase("Content-Length");
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body.assign(1, '\n');  // not = "\n": g++ 12 -O2 reports a false -Wrestrict
}

namespace {
void writeObject(Response& w, const boost::json::object& o) {
  w.set("Content-Type", "application/json");
  w.status = 200;
  w.body = boost::json::serialize(o);
  w.body += '\n';
}
}  // namespace

void writeJSON(Response& w, const readResponse& reply) {
  boost::json::object o;  // keeps insertion order
  o["ok"] = reply.OK;
  if (!reply.Code.empty()) o["code"] = reply.Code;
  o["version"] = reply.Version;
  if (!reply.ID.empty()) o["id"] = reply.ID;
  if (!reply.Address.empty()) o["address"] = reply.Address;
  if (!reply.IDSig.empty()) o["idSig"] = reply.IDSig;
  if (!reply.AddrSig.empty()) o["addressSig"] = reply.AddrSig;
  if (!reply.RRNCert.empty()) o["rrnCert"] = reply.RRNCert;
  if (reply.Sign) o["sign"] = true;
  writeObject(w, o);
}

void writeSign(Response& w, signResponse reply) {
  reply.Version = kVersion;
  boost::json::object o;
  o["ok"] = reply.OK;
  if (!reply.Code.empty()) o["code"] = reply.Code;
  o["version"] = reply.Version;
  if (!reply.Cert.empty()) o["cert"] = reply.Cert;
  if (!reply.CACert.empty()) o["caCert"] = reply.CACert;
  if (!reply.CertSHA256.empty()) o["certSha256"] = reply.CertSHA256;
  if (!reply.Signature.empty()) o["signature"] = reply.Signature;
  if (reply.TriesLeft) o["triesLeft"] = *reply.TriesLeft;
  writeObject(w, o);
}

std::string code(const Error& err) {
  for (Code c : {Code::no_reader, Code::no_card, Code::not_eid})
    if (err.is(c)) return std::string(codeText(c));
  return "card_error";
}

std::string b64(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> unb64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.ends_with("==") ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const int v = value(text[i]);
    if (v < 0) return std::nullopt;  // also "=" anywhere but at the end
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  if (pad == 2) {  // xx== : one byte, the last 4 bits unused
    if (acc & 0x0F) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (pad == 1) {  // xxx= : two bytes, the last 2 bits unused
    if (acc & 0x03) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace oskel::http
