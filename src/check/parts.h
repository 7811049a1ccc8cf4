#pragma once
// The pieces of the diagnosis (check.h), one per subject, each turning what it finds into
// findings. Each is its own file: login.cpp, port.cpp, cards.cpp, pin_entry.cpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.h"

namespace oskel::check {

// What the login item's report says: one finding per thing that starts the service, or one that
// says nothing does.
[[nodiscard]] std::vector<Finding> loginFindings(const Build& build,
                                                 const install::LoginItemReport& report);

// The service's answer to hello, read from the whole reply.
struct Hello {
  int status = 0;                      // the HTTP status; 0 when the reply is not HTTP
  std::optional<std::string> version;  // set when the reply is the service's hello
  bool sign = false;
};
[[nodiscard]] Hello parseHello(std::string_view reply);

// Who holds 127.0.0.1:port, and whether it is this user's service and answers a page.
[[nodiscard]] Finding portFinding(const Build& build, const Seams& seams,
                                  const install::LoginItemReport& login);

// The PC/SC service, then each reader and its card.
[[nodiscard]] std::vector<Finding> cardFindings(const Seams& seams);

// What one reader's card showed.
struct CardReport {
  enum class State : std::uint8_t { noCard, inUse, failed, notIdentityCard, identityCard };
  State state = State::noCard;
  std::string error;            // why, for State::failed
  std::optional<bool> pinPad;   // the reader verifies PINs on its keypad; unknown without a card
  Status certificate;           // the signing certificate: usable, or why not
  int triesLeft = -1;           // the PIN's tries left, -1 unknown
};
// Connects to the card in `reader` of `system` and asks it only what the allow-lists admit.
// Blocks as long as the card (or a program holding it) takes.
[[nodiscard]] CardReport examineCard(System& system, const std::string& reader);
// The findings for one reader: the reader and its card, and an identity card's certificate.
[[nodiscard]] std::vector<Finding> readerFindings(const std::string& reader,
                                                  const CardReport& card);

// The PIN dialog: the program, and a display to show it on, in `environment` (NAME=VALUE lines)
// belonging to `owner` ("this session's environment", ...); `managed` when that is a service
// manager's, which the service it starts inherits.
[[nodiscard]] Finding pinDialogFinding(const Build& build,
                                       const std::vector<std::string>& environment,
                                       std::string_view owner, bool managed);

// `value` of NAME=value in `environment`, or nullopt.
[[nodiscard]] std::optional<std::string> lookup(const std::vector<std::string>& environment,
                                                std::string_view name);

}  // namespace oskel::check
