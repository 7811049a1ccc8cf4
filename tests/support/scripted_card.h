#pragma once
// Test doubles for the reader interfaces (test-only; production targets cannot link them).
//
// ScriptedCard is a strict card: each expected command is answered in order with its scripted
// response or error, and any command that was not scripted fails the test. FakeSystem hands out
// scripted cards per reader and counts what its callers did.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/pcsc.h"

namespace oskel::test {

// "00 A4 08 0C" -> bytes. Spaces are ignored; anything else must be hexadecimal.
Bytes hex(std::string_view text);
// Bytes -> "00 A4 08 0C".
std::string hexText(std::span<const std::uint8_t> bytes);
// `n` bytes of `value`.
Bytes filled(std::size_t n, std::uint8_t value);
// a + b.
Bytes cat(Bytes a, std::span<const std::uint8_t> b);

class ScriptedCard : public Session {
 public:
  struct Step {
    Bytes command;
    std::optional<Bytes> response;  // answered when set
    std::optional<Error> error;     // otherwise failed with this
    std::optional<std::uint32_t> control = std::nullopt;  // a reader control call, not a command
  };

  ScriptedCard& expect(std::string_view commandHex, std::string_view responseHex);
  ScriptedCard& expect(Bytes command, Bytes response);
  ScriptedCard& expectFail(Bytes command, Error error);
  ScriptedCard& expectFail(std::string_view commandHex, Error error);
  // A reader control call with `code` and exactly `input`, answered or failed. It takes its turn
  // in the same script as the commands.
  ScriptedCard& expectControl(std::uint32_t code, Bytes input, Bytes answer);
  ScriptedCard& expectControlFail(std::uint32_t code, Bytes input, Error error);

  Result<Bytes> Transmit(std::span<const std::uint8_t> command) override;
  Result<Bytes> Control(std::uint32_t code, std::span<const std::uint8_t> input) override;
  void Close() override { ++closes; }

  // Commands received, in order (also unexpected ones); control inputs are not among them.
  std::vector<Bytes> received;
  std::vector<std::uint32_t> controls;  // control codes received, in order
  int closes = 0;
  bool done() const { return script_.empty(); }
  // Fails the test when scripted steps were never used.
  void verifyDone() const;

 private:
  Result<Bytes> take(const Bytes& got, std::optional<std::uint32_t> control);
  std::deque<Step> script_;
};

// A card that answers every command with a function of its own (for knobs a script cannot say).
class FunctionCard : public Session {
 public:
  explicit FunctionCard(std::function<Result<Bytes>(const Bytes&)> answer)
      : answer_(std::move(answer)) {}
  Result<Bytes> Transmit(std::span<const std::uint8_t> command) override;
  void Close() override { ++closes; }
  std::vector<Bytes> received;
  int closes = 0;

 private:
  std::function<Result<Bytes>(const Bytes&)> answer_;
};

// A reader-manager context over fake readers. Each reader either refuses Connect with an error
// or hands out the Session made by its factory. Sessions stay owned by the test through the
// factory's shared state; FakeSystem only lends them out.
class FakeSystem : public System {
 public:
  struct Reader {
    std::string name;
    std::optional<Error> connectError;
    std::function<std::unique_ptr<Session>()> connect;  // used when connectError is unset
  };

  std::vector<Reader> readers;
  std::optional<Error> readersError;

  // What callers did.
  std::vector<std::string> connects;  // reader names, in order
  int openSessions = 0;               // sessions connected and not yet closed
  int maxOpenSessions = 0;
  int releases = 0;

  // Adds a reader whose Connect lends out `card` (which the test keeps).
  FakeSystem& withCard(std::string name, Session& card);
  FakeSystem& withoutCard(std::string name, Error error = Error::shared(Code::no_card));

  Result<std::unique_ptr<Session>> Connect(const std::string& reader) override;
  Result<std::vector<std::string>> Readers() override;
  void Release() override { ++releases; }
};

}  // namespace oskel::test
