#include "service/sign_endpoint.h"

#include <expected>
#include <utility>

#include "service/base64.h"
#include "service/decode.h"
#include "service/replies.h"

namespace oskel::service {
namespace {

// The steps both sign endpoints take before their card work: decoding, consent, and whether the
// service can sign at all. The request, or the answer it gets.
std::expected<signRequest, Early> acceptSignRequest(const sign::Signer& signer,
                                                    std::string_view body) {
  auto req = decodeSignRequest(body);
  if (!req) return std::unexpected(Early::badBody);
  if (!req->Consent) return std::unexpected(Early::consent);
  if (!signer.prompt) return std::unexpected(Early::signUnsupported);
  return std::move(*req);
}

}  // namespace

Decision serveSignCert(const sign::Signer& signer, std::string_view body) {
  if (auto req = acceptSignRequest(signer, body); !req) return req.error();
  return CardWork([&signer](http::Response& reply, const CardLock&) {
    const auto certs = sign::readSigningCertificate(signer.open);
    if (!certs) return writeAnswer(reply, SignAnswer(std::unexpected(certs.error())));
    writeAnswer(reply, signResponse{.Cert = b64(certs->Cert),
                                    .CACert = b64(certs->CA),
                                    .CertSHA256 = sign::certSHA256(certs->Cert)});
  });
}

Decision serveSign(const sign::Signer& signer, std::string_view body, http::Deadline deadline,
                   std::stop_token stop) {
  const auto req = acceptSignRequest(signer, body);
  if (!req) return req.error();
  // Which field failed is not told to the page: every refusal of the fields is "bad_request".
  const auto digest = unb64(req->Digest);
  auto order = digest ? sign::checkOrder(*digest, req->Name, req->CertSHA256)
                      : Result<sign::Order>(fail(Code::bad_request));
  if (!order) return Early::badSignRequest;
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
