// The PC/SC service, the readers and their cards. Every card is asked only what the allow-lists
// admit, through the same code the endpoints use: whether the identity file can be selected (the
// read list; nothing is read), the signing certificate (the sign list) and the PIN's tries left.

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "base/fd.h"
#include "card/apdu.h"
#include "card/guard.h"
#include "card/read_guard.h"
#include "check/parts.h"
#include "sign/cert.h"
#include "sign/signature.h"

namespace oskel::check {
namespace {

// PC/SC: the card is connected exclusively by another application.
constexpr std::uint32_t kSharingViolation = 0x8010000B;  // SCARD_E_SHARING_VIOLATION

// Refused is kept for EACCES and EPERM; other failures, including a path too long for a socket
// address, count as absent. cardFindings gives installation advice for absent and permission
// advice for refused.
enum class Reach : std::uint8_t { reachable, absent, refused };

struct Probe {
  Reach reach = Reach::absent;
  std::string detail;  // the system's reason, when not reachable
};

// Whether pcscd's socket takes a connection. The PC/SC library says "no service" alike for a
// missing daemon and a socket this user may not open; connecting tells them apart.
Probe probeSocket(const std::string& path) {
  const Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below takes size + 1 bytes to include the terminating zero, so a path exactly as long
  // as sun_path is turned away too. With Linux's 108 bytes, 107 characters is the longest that
  // fits.
  if (!sock || path.size() >= sizeof address.sun_path) return {Reach::absent, "cannot be reached"};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return {Reach::reachable, ""};
  }
  // Saved at once, since a later library call may overwrite errno.
  const int err = errno;
  if (err == EACCES || err == EPERM) return {Reach::refused, std::strerror(err)};
  return {Reach::absent, std::strerror(err)};
}

constexpr std::string_view kNoService =
    "so pages get no_reader: install pcscd and let it start (`sudo apt install pcscd`; it starts "
    "on demand through pcscd.socket: `sudo systemctl enable --now pcscd.socket`)";
constexpr std::string_view kAskAdministrator =
    "so pages get no_reader: ask the administrator to let this user use PC/SC (the polkit actions "
    "org.debian.pcsc-lite.access_pcsc and org.debian.pcsc-lite.access_card, or the socket's "
    "permissions)";

// Rounds up, so that a short wait is not reported as 0 s: 1500 ms gives (1500 + 999) / 1000 = 2,
// while 2000 ms stays 2.
std::string seconds(std::chrono::milliseconds wait) {
  return std::to_string((wait.count() + 999) / 1000) + " s";
}

// Turns the certificate and PIN part of a report into one finding. It is meaningful only for a
// card in state identityCard, because examineCard fills these fields in after that point;
// readerFindings calls it in that case alone.
Finding certificateFinding(const std::string& reader, const CardReport& card) {
  const std::string topic = "signing certificate in \"" + reader + "\"";
  if (card.certificate) {
    const std::string usable = "usable (ECDSA on NIST P-384, for content commitment)";
    // Tested before the general case because a usable certificate with 0 tries left still cannot
    // sign.
    if (card.triesLeft == 0) {
      return {Verdict::note, topic,
              usable + ", but the PIN is blocked, so signing answers pin_blocked: the card's PIN "
                       "must be unblocked where the card was issued"};
    }
    // Zero is handled above, so what is left is a positive count, which is quoted, or a negative
    // value, which stands for a count the card did not give.
    return {Verdict::ok, topic,
            usable + (card.triesLeft > 0
                          ? "; the PIN has " + std::to_string(card.triesLeft) + " tries left"
                          : "; the card does not tell the PIN's tries left")};
  }
  const Error& error = card.certificate.error();
  // These cases are notes and not problems because the card still serves for reading.
  if (error.is(Code::no_sign_cert) || error.is(Code::not_eid)) {
    return {Verdict::note, topic,
            "none that can be used (missing, unreadable, or not for content commitment), so "
            "signing answers no_sign_cert: this card cannot sign; reading works"};
  }
  if (error.is(Code::card_unsupported)) {
    return {Verdict::note, topic,
            "its key is not ECDSA on NIST P-384, so signing answers card_unsupported: this card "
            "cannot sign with this service; reading works"};
  }
  if (error.is(Code::no_card)) {
    return {Verdict::note, topic, "not checked: the card went away during the check"};
  }
  // Errors with no case of their own end here, with their text quoted because the advice depends
  // on what it names.
  return {Verdict::problem, topic,
          "cannot be checked (" + error.text() +
              "), so signing answers card_error: install OpenSSL's libcrypto (`sudo apt install "
              "libssl3`) if it names it, else take the card out and put it back"};
}

}  // namespace

// Examines one card in stages: connect, look for a PIN pad, select the identity file, then check
// the certificate and the PIN's tries. Each stage fills in part of the report and a failure
// returns what is known so far. A card that is missing or disappears before the selection succeeds
// leaves the state at its initial value.
CardReport examineCard(System& system, const std::string& reader) {
  CardReport report;
  Result<std::unique_ptr<Session>> connected = system.Connect(reader);
  if (!connected) {
    const Error& error = connected.error();
    if (error.is(Code::no_card)) return report;
    // An error built by Error::formatted has no code of its own for this case, so it is recognised
    // by its text, call name and number together. If the connect call reported itself under
    // another name, a card in use would come out as failed.
    if (error.text() == Error::formatted("SCardConnect", kSharingViolation).text()) {
      report.state = CardReport::State::inUse;
      return report;
    }
    report.state = CardReport::State::failed;
    report.error = error.text();
    return report;
  }
  // `connected` keeps ownership. The closer's deleter only calls Close, and being declared later
  // it runs before the session object is destroyed.
  Session& session = **connected;
  // Whatever happens below, the card is left as it was and disconnected.
  const std::unique_ptr<Session, void (*)(Session*)> closer(&session,
                                                            [](Session* s) { s->Close(); });
  // Asked before the selection so that a card that turns out not to be an identity card is still
  // reported with its reader's PIN pad.
  const Result<std::optional<std::uint32_t>> keypad =
      readerFeature(session, featureVerifyPinDirect);
  if (!keypad) return report;  // the card went away
  report.pinPad = keypad->has_value();
  card::Guard readList(session, card::readAPDUAllowed);
  // A successful selection is the whole test for an identity card; the file's contents are not
  // read.
  if (const Status found = card::selectInIdentityDir(readList, card::fidID); !found) {
    if (found.error().is(Code::no_card)) return report;
    if (found.error().is(Code::not_eid)) {
      report.state = CardReport::State::notIdentityCard;
      return report;
    }
    report.state = CardReport::State::failed;
    report.error = found.error().text();
    return report;
  }
  report.state = CardReport::State::identityCard;
  // ReadSignCerts and pinStatus put the sign allow-list around the session themselves.
  if (const Result<sign::SignCerts> certs = sign::ReadSignCerts(session); !certs) {
    report.certificate = std::unexpected(certs.error());
  } else {
    report.triesLeft = sign::pinStatus(session);
  }
  return report;
}

std::vector<Finding> readerFindings(const std::string& reader, const CardReport& card) {
  const std::string topic = "reader \"" + reader + "\"";
  // pinPad has three states. An unset optional equals neither true nor false, so a reader whose
  // feature query gave no answer gets no PIN pad text.
  const std::string keypad = card.pinPad == true ? "; PIN pad: yes, the PIN is typed on its keypad"
                             : card.pinPad == false
                                 ? "; PIN pad: no, the PIN is typed in the PIN dialog"
                                 : "";
  switch (card.state) {
    case CardReport::State::noCard:
      return {{Verdict::note, topic, "no card, so pages get no_card: insert the identity card"}};
    case CardReport::State::inUse:
      return {{Verdict::problem, topic,
               "another program holds its card for itself, so pages get no_card: close that "
               "program"}};
    case CardReport::State::failed:
      return {{Verdict::problem, topic,
               "its card cannot be used (" + card.error +
                   "), so pages get card_error or no_card: take the card out and put it back"}};
    case CardReport::State::notIdentityCard:
      return {{Verdict::note, topic,
               "its card is not an identity card, so pages get not_eid: insert the identity "
               "card" + keypad}};
    // The one state with two findings, the reader's own and then its certificate's.
    case CardReport::State::identityCard:
      return {{Verdict::ok, topic, "an identity card" + keypad},
              certificateFinding(reader, card)};
  }
  return {};
}

// Works from the outside in: socket, PC/SC context, reader list, then each card. A failure in the
// first two steps returns a single finding, since nothing further can be asked; from the reader
// list on, findings are added after the one that says pcscd answers.
std::vector<Finding> cardFindings(const Seams& seams) {
  const std::string topic = "PC/SC";
  Probe probe{Reach::reachable, ""};
  // An empty path skips the probe, and a failure to open the system is then reported without
  // telling a missing service from a refusal.
  if (!seams.pcscSocket.empty()) {
    probe = probeSocket(seams.pcscSocket);
    if (probe.reach == Reach::absent) {
      return {{Verdict::problem, topic,
               "no PC/SC service: nothing answers at " + seams.pcscSocket + " (" + probe.detail +
                   "), " + std::string(kNoService)}};
    }
    if (probe.reach == Reach::refused) {
      return {{Verdict::problem, topic,
               "pcscd refuses this user: " + seams.pcscSocket + ": " + probe.detail + ", " +
                   std::string(kAskAdministrator)}};
    }
  }
  Result<std::unique_ptr<System>> system = seams.openSystem();
  if (!system) {
    // With a socket path, the probe has already connected by now, so a failure is put down to
    // refusal and not to a missing service.
    if (seams.pcscSocket.empty()) {
      return {{Verdict::problem, topic,
               "no PC/SC service (" + system.error().text() + "), " + std::string(kNoService)}};
    }
    // pcscd took the connection, then would not give this user a context: what a polkit policy
    // that denies the user does (pcscd closes the connection at once).
    const std::string why =
        system.error().is(Code::no_reader) ? "" : " (" + system.error().text() + ")";
    return {{Verdict::problem, topic,
             "pcscd at " + seams.pcscSocket + " takes the connection, then refuses this user" +
                 why + ", as a polkit policy that denies access does, " +
                 std::string(kAskAdministrator)}};
  }
  // The names are held by value, so they remain usable after this system is released; each card is
  // examined through a system of its own.
  const Result<std::vector<std::string>> readers = (*system)->Readers();
  (*system)->Release();
  std::vector<Finding> findings{
      {Verdict::ok, topic,
       "pcscd answers" + (seams.pcscSocket.empty() ? "" : " at " + seams.pcscSocket)}};
  if (!readers) {
    findings.push_back({Verdict::problem, "readers",
                        "cannot be listed (" + readers.error().text() +
                            "), so pages get card_error: restart pcscd"});
    return findings;
  }
  if (readers->empty()) {
    findings.push_back({Verdict::problem, "readers",
                        "no smart-card reader is attached, so pages get no_reader: plug in the "
                        "card reader"});
    return findings;
  }
  // Each reader's card, or the finding that says why it could not be looked at.
  struct Examined {
    // Either `card` is set and `failure` is left empty, or `card` is unset and `failure` says why.
    // Results are collected before they are reported because the wording for an empty reader
    // depends on all the others.
    std::string reader;
    std::optional<CardReport> card;
    Finding failure;
  };
  std::vector<Examined> examined;
  for (const std::string& reader : *readers) {
    const std::string readerTopic = "reader \"" + reader + "\"";
    // A card system of its own for each reader, on a thread of its own: a card whose reader
    // another program holds in a transaction keeps its caller waiting as long as that lasts.
    auto outcome = std::make_shared<std::promise<Result<CardReport>>>();
    // The thread and this loop share the promise, so a thread that finishes after the wait has
    // expired can still store its result. A future obtained from a promise does not block when
    // destroyed, unlike one from std::async, so a stuck card cannot hold up the loop here.
    std::future<Result<CardReport>> done = outcome->get_future();
    // Everything is captured by value because the detached thread may outlive this call, and with
    // it `seams` and the reader list.
    std::thread([outcome, reader, open = seams.openSystem] {
      Result<std::unique_ptr<System>> own = open();
      if (!own) {
        // Passed on through the promise so that the waiting side learns the reason at once instead
        // of running into the time limit.
        outcome->set_value(std::unexpected(own.error()));
        return;
      }
      CardReport report = examineCard(**own, reader);
      (*own)->Release();
      // Set last, after the system is released, so a reader examined in time has given up its
      // context before the next one is started.
      outcome->set_value(std::move(report));
    }).detach();
    // The limit applies to each reader in turn, not to the whole check: with a wait of 5 s, two
    // stuck readers take 10 s. The thread is not cancelled and closes its session whenever the
    // card answers.
    if (done.wait_for(seams.cardWait) != std::future_status::ready) {
      examined.push_back({reader, std::nullopt,
                          {Verdict::problem, readerTopic,
                           "its card does not answer within " + seconds(seams.cardWait) +
                               ": another program holds it, so pages get no_card or wait: close "
                               "that program, or take the card out and put it back"}});
      continue;
    }
    Result<CardReport> card = done.get();
    if (!card) {
      examined.push_back({reader, std::nullopt,
                          {Verdict::problem, readerTopic,
                           "cannot be opened (" + card.error().text() + ")"}});
      continue;
    }
    examined.push_back({reader, std::move(*card), {}});
  }
  // An empty reader beside the identity card's is worth no advice.
  const bool identityCard = std::any_of(examined.begin(), examined.end(), [](const Examined& e) {
    return e.card && e.card->state == CardReport::State::identityCard;
  });
  for (const Examined& e : examined) {
    if (!e.card) {
      findings.push_back(e.failure);
    } else if (identityCard && e.card->state == CardReport::State::noCard) {
      findings.push_back({Verdict::ok, "reader \"" + e.reader + "\"", "no card"});
    } else {
      for (Finding& f : readerFindings(e.reader, *e.card)) findings.push_back(std::move(f));
    }
  }
  return findings;
}

}  // namespace oskel::check
