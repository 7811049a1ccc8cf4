/*
 * Walks the reader list with at most one session open, handing each connected card to the caller's
 * function. The outcome is judged only after the session is closed: success or an unskippable
 * error ends the loop, a skippable one is kept in case no later reader does better.
 */
#include "card/readers.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oskel::card {

namespace {

// Owns a connected session and closes it when the scope ends, on every path.
class ClosedAtExit {
 public:
  // The session must not be null: the destructor calls Close on it unconditionally.
  explicit ClosedAtExit(std::unique_ptr<Session> session) : session_(std::move(session)) {}
  ~ClosedAtExit() { session_->Close(); }
  ClosedAtExit(const ClosedAtExit&) = delete;
  ClosedAtExit& operator=(const ClosedAtExit&) = delete;
  Session& operator*() const { return *session_; }

 private:
  std::unique_ptr<Session> session_;
};

}  // namespace

Status forEachCard(System& system, const std::function<Status(Session&)>& use, SkipRule skip) {
  OSKEL_ASSIGN_OR_RETURN(const std::vector<std::string> readers, system.Readers());
  if (readers.empty()) return fail(Code::no_reader);

  std::optional<Error> latestSkip;
  for (const std::string& reader : readers) {
    auto session = system.Connect(reader);
    // Connect errors are not kept, so an earlier skip survives a later reader that cannot be
    // connected.
    if (!session) continue;
    Status result = [&] {
      ClosedAtExit open(std::move(*session));
      return use(*open);
    }();
    if (result) return {};
    if (!skip(result.error())) return result;
    latestSkip = std::move(result).error();
  }
  if (latestSkip) return std::unexpected(std::move(*latestSkip));
  return fail(Code::no_card);
}

}  // namespace oskel::card
