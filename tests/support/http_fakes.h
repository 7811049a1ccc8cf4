#pragma once
// Test doubles for the service's tests: requests as a page sends them, put through the request
// assembler as a connection does, the replies they are compared with, and a freshly made signing
// certificate; the emulated card and the counting opener of emu_card.h.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/beast/http/error.hpp>
#include <chrono>
#include <future>
#include <stop_token>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "emu_card.h"
#include "http/assembler.h"
#include "http/handler.h"

namespace oskel::test {

inline const std::string kOrigin = OSKEL_PRODUCTION_ORIGIN;

// The replies every endpoint test compares with.
inline const std::string kHelloBody = "{\"ok\":true,\"version\":\"0.3.0\"}\n";
inline const std::string kConsentBody = "{\"ok\":false,\"code\":\"consent\",\"version\":\"0.3.0\"}\n";
inline const std::string kBusyBody = "{\"ok\":false,\"code\":\"busy\",\"version\":\"0.3.0\"}\n";

// A POST as it arrives from the allowed web page.
inline http::Request post(std::string path, std::string body) {
  http::Request r;
  r.method = "POST";
  r.host = "127.0.0.1:47613";
  r.path = std::move(path);
  r.headers = {{"Origin", kOrigin}, {"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// A reply, and what the service keeps until the reply leaves: the card lock of a request that
// took it.
struct Exchanged {
  http::Response reply;
  http::Keep keep;
};

// `r` sent as HTTP/1.1 bytes (its Host, its fields, a Content-Length) and put through the request
// assembler over `service`, as a connection does; waits for the reply, from whichever thread the
// service answers. `bodyFails`: the connection ends one byte before the announced body does.
// `writeLimit`: the request's deadline is this long after it is served; `stop`, its stop token.
inline Exchanged exchange(http::Handler& service, const http::Request& r, bool bodyFails = false,
                          std::chrono::steady_clock::duration writeLimit = std::chrono::seconds(60),
                          std::stop_token stop = {}) {
  std::string wire = r.method + " " + r.path + " HTTP/1.1\r\nHost: " + r.host + "\r\n";
  for (const auto& [name, value] : r.headers) wire += name + ": " + value + "\r\n";
  wire += "Content-Length: " + std::to_string(r.body.size() + (bodyFails ? 1 : 0)) + "\r\n\r\n";
  wire += r.body;

  http::Assembler assembler(service);
  assembler.begin();
  std::size_t used = 0;
  auto step = assembler.put(wire, used);
  if (step == http::Assembler::Step::sendContinue) step = assembler.put(wire.substr(used), used);
  if (step == http::Assembler::Step::read)
    step = assembler.readFailed(boost::beast::http::error::partial_message);
  if (step == http::Assembler::Step::reply) return {assembler.takeReply(), nullptr};
  if (step != http::Assembler::Step::serve) {
    ADD_FAILURE() << "the request was not served: " << wire;
    return {};
  }
  auto answered = std::make_shared<std::promise<std::optional<Exchanged>>>();
  auto got = answered->get_future();
  assembler.serve(std::chrono::steady_clock::now() + writeLimit, std::move(stop),
                  http::Completion([answered](std::optional<http::Response> reply, http::Keep keep) {
                    if (!reply) return answered->set_value(std::nullopt);
                    // A reply the service keeps ready, as a value of its own.
                    if (reply->constant) reply = reply->resolved();
                    answered->set_value(Exchanged{std::move(*reply), std::move(keep)});
                  }));
  if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no reply within a minute: " << wire;
    return {};
  }
  auto exchanged = got.get();
  if (!exchanged) ADD_FAILURE() << "the request was dropped without a reply: " << wire;
  return exchanged ? std::move(*exchanged) : Exchanged{};
}

// A self-signed certificate on a fresh P-384 key with key usage contentCommitment, as DER.
inline Bytes makeSignCert(const std::string& commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-384");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_EXTENSION* usage =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,nonRepudiation");
  X509_add_ext(x, usage, -1);
  X509_EXTENSION_free(usage);
  X509_sign(x, key, EVP_sha384());
  Bytes der(static_cast<std::size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  EVP_PKEY_free(key);
  return der;
}

}  // namespace oskel::test
