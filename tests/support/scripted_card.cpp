/*
 * Answers a session's calls from a queue of prepared steps and lends such sessions out through a
 * fake reader system, reporting deviations as non-fatal gtest failures. The expect functions
 * append to script_; Transmit and Control record what arrived, and both go through take, which
 * consumes the front step and compares it. FakeSystem::Connect wraps the test's card in a
 * LentSession that forwards calls and keeps openSessions up to date on Close. A test therefore
 * scripts first, runs the code under test, and calls verifyDone last to catch unused steps.
 */
#include "scripted_card.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/hex.h"

namespace oskel::test {

Bytes hex(std::string_view text) {
  Bytes out;
  // Holds the first digit of a byte until its partner arrives; -1 means none is pending. For "A4",
  // high becomes 10, then 10 * 16 + 4 gives 164.
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = hexValue(c);
    if (v < 0) throw std::invalid_argument("hex digit");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string hexText(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    appendHex(out, b, 2, HexCase::upper);
  }
  return out;
}

Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

Bytes cat(Bytes a, std::span<const std::uint8_t> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

ScriptedCard& ScriptedCard::expect(std::string_view commandHex, std::string_view responseHex) {
  return expect(hex(commandHex), hex(responseHex));
}

ScriptedCard& ScriptedCard::expect(Bytes command, Bytes response) {
  script_.push_back({std::move(command), std::move(response), std::nullopt});
  return *this;
}

ScriptedCard& ScriptedCard::expectFail(Bytes command, Error error) {
  script_.push_back({std::move(command), std::nullopt, std::move(error)});
  return *this;
}

ScriptedCard& ScriptedCard::expectFail(std::string_view commandHex, Error error) {
  return expectFail(hex(commandHex), std::move(error));
}

ScriptedCard& ScriptedCard::expectControl(std::uint32_t code, Bytes input, Bytes answer) {
  // The code marks this step as a control call. Steps from expect leave that field unset, so a
  // command with the same bytes cannot satisfy it.
  script_.push_back({std::move(input), std::move(answer), std::nullopt, code});
  return *this;
}

ScriptedCard& ScriptedCard::expectControlFail(std::uint32_t code, Bytes input, Error error) {
  script_.push_back({std::move(input), std::nullopt, std::move(error), code});
  return *this;
}

Result<Bytes> ScriptedCard::Transmit(std::span<const std::uint8_t> command) {
  Bytes got(command.begin(), command.end());
  // Recorded before matching, so that a command the script rejects is listed too.
  received.push_back(got);
  return take(got, std::nullopt);
}

Result<Bytes> ScriptedCard::Control(std::uint32_t code, std::span<const std::uint8_t> input) {
  controls.push_back(code);
  return take(Bytes(input.begin(), input.end()), code);
}

Result<Bytes> ScriptedCard::take(const Bytes& got, std::optional<std::uint32_t> control) {
  auto what = [](std::optional<std::uint32_t> c) {
    return c ? "control " + std::to_string(*c) + " " : std::string("command ");
  };
  // ADD_FAILURE does not stop the test, so the caller still needs an error result to carry on
  // with.
  if (script_.empty()) {
    ADD_FAILURE() << "unexpected " << what(control) << hexText(got) << " (script is done)";
    return fail("unexpected command");
  }
  // The step is used up even when it does not match, so the next call is compared with the
  // following step.
  Step step = std::move(script_.front());
  script_.pop_front();
  if (step.command != got || step.control != control) {
    ADD_FAILURE() << what(control) << hexText(got) << ", expected " << what(step.control)
                  << hexText(step.command);
    return fail("unexpected command");
  }
  if (step.response) return *step.response;
  // The expect functions set either a response or an error, so the error is present whenever the
  // response is not.
  return std::unexpected(*step.error);
}

void ScriptedCard::verifyDone() const {
  // Reports one failure per leftover step, and leaves the script as it was.
  for (const auto& step : script_) ADD_FAILURE() << "command never sent: " << hexText(step.command);
}

Result<Bytes> FunctionCard::Transmit(std::span<const std::uint8_t> command) {
  Bytes got(command.begin(), command.end());
  received.push_back(got);
  return answer_(got);
}

namespace {
// Lends out a session owned elsewhere and tells the system when it is closed.
class LentSession : public Session {
 public:
  LentSession(Session& inner, FakeSystem& sys) : inner_(inner), sys_(sys) {}
  ~LentSession() override {
    // Only reports the missing Close: openSessions is not lowered here, so the session stays
    // counted as open.
    if (!closed_) ADD_FAILURE() << "session destroyed without Close";
  }
  Result<Bytes> Transmit(std::span<const std::uint8_t> command) override {
    // The failure is recorded, but the call still reaches the inner session.
    if (closed_) ADD_FAILURE() << "Transmit after Close";
    return inner_.Transmit(command);
  }
  Result<Bytes> Control(std::uint32_t code, std::span<const std::uint8_t> input) override {
    if (closed_) ADD_FAILURE() << "Control after Close";
    return inner_.Control(code, input);
  }
  void Close() override {
    if (closed_) ADD_FAILURE() << "Close called twice";
    closed_ = true;
    --sys_.openSessions;
    inner_.Close();
  }

 private:
  Session& inner_;
  FakeSystem& sys_;
  bool closed_ = false;
};
}  // namespace

FakeSystem& FakeSystem::withCard(std::string name, Session& card) {
  // The factory keeps this system's address and a reference to the card, so both must stay alive
  // and in place for as long as Connect may be called.
  readers.push_back({std::move(name), std::nullopt,
                     [this, &card]() -> std::unique_ptr<Session> {
                       return std::make_unique<LentSession>(card, *this);
                     }});
  return *this;
}

FakeSystem& FakeSystem::withoutCard(std::string name, Error error) {
  // The empty factory is never called, because Connect returns the error first.
  readers.push_back({std::move(name), std::move(error), nullptr});
  return *this;
}

Result<std::unique_ptr<Session>> FakeSystem::Connect(const std::string& reader) {
  connects.push_back(reader);
  if (releases > 0) ADD_FAILURE() << "Connect after Release";
  for (auto& r : readers) {
    // With duplicate names, the first reader added wins.
    if (r.name != reader) continue;
    if (r.connectError) return std::unexpected(*r.connectError);
    ++openSessions;
    // Keeps the peak: two sessions open together and then closed leave 2 here and 0 in
    // openSessions.
    maxOpenSessions = std::max(maxOpenSessions, openSessions);
    return r.connect();
  }
  return fail("unknown reader");
}

Result<std::vector<std::string>> FakeSystem::Readers() {
  if (readersError) return std::unexpected(*readersError);
  std::vector<std::string> names;
  for (auto& r : readers) names.push_back(r.name);
  return names;
}

}  // namespace oskel::test
