#include "service/sign_endpoint.h"

#include <utility>

#include "service/base64.h"
#include "service/decode.h"
#include "service/replies.h"

namespace oskel::service {
namespace {

// The steps both sign endpoints take before their card work: decoding, consent, and whether the
// service can sign at all. nullopt when `w` holds the answer.
std::optional<signRequest> acceptSignRequest(const sign::Signer& signer, http::Response& w,
                                             std::string_view body) {
  auto req = decodeSignRequest(body);
  if (!req) {
    http::refuse(w, 400);
    return std::nullopt;
  }
  if (!req->Consent || !signer.prompt) {
    writeAnswer(w, SignAnswer(fail(!req->Consent ? Code::consent : Code::sign_unsupported)));
    return std::nullopt;
  }
  return req;
}

}  // namespace

std::optional<CardWork> serveSignCert(const sign::Signer& signer, http::Response& w,
                                      std::string_view body) {
  if (!acceptSignRequest(signer, w, body)) return std::nullopt;
  return CardWork([&signer](http::Response& reply, const CardLock&) {
    const auto certs = sign::readSigningCertificate(signer.open);
    if (!certs) return writeAnswer(reply, SignAnswer(std::unexpected(certs.error())));
    writeAnswer(reply, signResponse{.Cert = b64(certs->Cert),
                                    .CACert = b64(certs->CA),
                                    .CertSHA256 = sign::certSHA256(certs->Cert)});
  });
}

std::optional<CardWork> serveSign(const sign::Signer& signer, http::Response& w,
                                  std::string_view body, http::Deadline deadline,
                                  std::stop_token stop) {
  const auto req = acceptSignRequest(signer, w, body);
  if (!req) return std::nullopt;
  // Which field failed is not told to the page.
  const auto digest = unb64(req->Digest);
  auto order = digest ? sign::checkOrder(*digest, req->Name, req->CertSHA256)
                      : Result<sign::Order>(fail(Code::bad_request));
  if (!order) {
    writeAnswer(w, SignAnswer(std::unexpected(std::move(order).error())));
    return std::nullopt;
  }
  return CardWork([&signer, order = std::move(*order), deadline, stop = std::move(stop)](
                      http::Response& reply, const CardLock& lock) {
    sign::Signed done = sign::SignInOrder(signer, order, lock, deadline, stop);
    if (!done.signature)
      return writeAnswer(reply, SignAnswer(std::unexpected(
                                    Failure(std::move(done.signature).error(), done.triesLeft))));
    writeAnswer(reply, signResponse{.CertSHA256 = order.certSha256,
                                    .Signature = b64(*done.signature)});
  });
}

}  // namespace oskel::service
