#pragma once
// -check: what stands between a web page and the holder's card on this computer, in plain words,
// one line per finding with what to do about it. The run only looks: it installs, enables and
// signs nothing, asks for no PIN, and shows nothing of the holder (the cards are asked only the
// commands of the allow-lists, and only whether a file is there, never what it holds).
//
// Findings, in the order printed: this build; the login item; the port; the PC/SC service; each
// reader and its card; each identity card's signing certificate; the PIN dialog.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "install/login_item.h"
#include "reader/pcsc.h"

namespace oskel::check {

enum class Verdict : std::uint8_t {
  ok,       // as it should be
  note,     // worth knowing or doing, but pages are served
  problem,  // pages are not served (or cannot sign) until it is fixed
};

struct Finding {
  Verdict verdict = Verdict::ok;
  std::string topic;  // what the line is about: "port 127.0.0.1:47613", "reader \"X\""
  std::string text;   // what was found and, unless all is well, what to do

  bool operator==(const Finding&) const = default;
};

// What this build is; start-up fills it in.
struct Build {
  std::string version;
  std::vector<std::string> origins;  // the pages' origins it answers, the production one first
  bool signs = false;                // it has the PIN dialog
  std::string pinEntry;              // the PIN-entry program the dialog runs, when it signs
  std::string loginBackEnd;          // install::backEnd()
  std::string program;               // this program's path
};

// What the diagnosis asks; start-up passes them in.
struct Seams {
  SystemOpener openSystem{};                                // the PC/SC binding
  std::function<install::LoginItemReport()> loginItem;     // the back end's Inspect
  std::string pcscSocket;                                   // pcscd's socket ("" where none)
  std::uint16_t port = 0;  // the service's port (service::kPort)
  // How long one reader's card may take to answer; a card held by another program's
  // transaction never answers, and its reader is reported as in use.
  std::chrono::milliseconds cardWait{8000};
  // How long the service that holds the port may take to answer hello (a socket-activated
  // service is started by that hello).
  std::chrono::milliseconds helloWait{15000};
};

// Where pcsc-lite's client library finds pcscd: $PCSCLITE_CSOCK_NAME, else its built-in path.
[[nodiscard]] std::string pcscLiteSocket();

// The whole diagnosis. Readers whose card did not answer in time are left to a thread that
// still waits for it: end the process with std::_Exit.
[[nodiscard]] std::vector<Finding> diagnose(const Build& build, const Seams& seams);

// "ok: TOPIC: TEXT" (or "note:", "problem:") per finding, then one line saying whether a page
// can be served. Returns the exit status: 1 when a finding is a problem, 0 otherwise.
int print(const std::vector<Finding>& findings, std::FILE* out);

// -version: the version, the allowed origins, whether it can sign, the login item.
[[nodiscard]] std::string versionText(const Build& build);

}  // namespace oskel::check
