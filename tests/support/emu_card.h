#pragma once
// An emulated identity card that answers by its content, and an opener that lends out the test's
// FakeSystems one card system at a time and counts its calls: the card side of the signing order's
// and the service's tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reader/pcsc.h"
#include "scripted_card.h"

namespace oskel::test {

// A FakeSystem lent to the code under test, which owns and drops what the opener returns.
class LentSystem : public System {
 public:
  explicit LentSystem(FakeSystem& inner) : inner_(inner) {}
  Result<std::unique_ptr<Session>> Connect(const std::string& reader) override {
    return inner_.Connect(reader);
  }
  Result<std::vector<std::string>> Readers() override { return inner_.Readers(); }
  void Release() override { inner_.Release(); }

 private:
  FakeSystem& inner_;
};

// Hands out `systems` in turn, one per call; fails with `error` when it is set. A call beyond
// the prepared systems fails the test.
struct CountingOpener {
  std::vector<FakeSystem*> systems;
  std::optional<Error> error;
  int opens = 0;

  SystemOpener fn() {
    return [this]() -> Result<std::unique_ptr<System>> {
      ++opens;
      if (error) return std::unexpected(*error);
      if (static_cast<std::size_t>(opens) > systems.size()) {
        ADD_FAILURE() << "unexpected card system #" << opens;
        return fail("no card system prepared");
      }
      return std::make_unique<LentSystem>(*systems[static_cast<std::size_t>(opens) - 1]);
    };
  }
};

// An identity card that answers by its content rather than by a script: it keeps its files by
// path from the master file, follows SELECT by path, by name and by identifier, reads files with
// READ BINARY, reports its PIN counter, checks VERIFY against its PIN block and signs with a fixed
// 96-byte answer.
class EmuCard : public Session {
 public:
  std::map<Bytes, Bytes> files;             // path (3F 00 D1 D2 F1 F2) -> content
  Bytes pinStatusAnswer = hex("03 90 00");  // answer to 80 EA 00 01 01
  // The ISO 9564-1 format 2 block of the card's PIN, 1234.
  Bytes pinBlock = hex("24 12 34 FF FF FF FF FF");
  std::optional<Bytes> verifyAnswer;  // when set, VERIFY gets this whatever the PIN
  Bytes signature = Bytes(96, 0x5A);
  // When set, the card sits in a PIN-pad reader: the feature list offers VERIFY_PIN_DIRECT under
  // 0x42330006, and a keypad entry is answered by this function of the structure received.
  std::function<Result<Bytes>(const Bytes& structure)> keypad;
  std::vector<Bytes> received;
  int closes = 0;
  // When set, runs before each command is answered (a card that is slow, or silent for a while).
  std::function<void(const Bytes& command)> beforeAnswer;

  Result<Bytes> Control(std::uint32_t code, std::span<const std::uint8_t> input) override {
    if (!keypad) return fail("reader control not supported");
    if (code == controlGetFeatureRequest) return hex("0A 04 42 33 00 0A 06 04 42 33 00 06");
    if (code == 0x42330006) return keypad(Bytes(input.begin(), input.end()));
    return fail("unknown control code");
  }

  void put(std::string_view pathHex, Bytes content) { files[hex(pathHex)] = std::move(content); }

  Result<Bytes> Transmit(std::span<const std::uint8_t> command) override {
    const Bytes c(command.begin(), command.end());
    received.push_back(c);
    if (beforeAnswer) beforeAnswer(c);
    if (c == hex("80 EA 00 01 01")) return pinStatusAnswer;
    if (c.size() < 5 || (c[0] != 0x00)) return hex("6E 00");
    const Bytes data(c.begin() + 5, c.end());
    switch (c[1]) {
      case 0xA4:
        return select(c[2], data);
      case 0xB0:
        return readBinary(static_cast<std::size_t>(c[2] << 8 | c[3]), c[4] ? c[4] : 256u);
      case 0x22:
        return hex("90 00");
      case 0x20:
        if (verifyAnswer) return *verifyAnswer;
        return data == pinBlock ? hex("90 00") : hex("63 C2");
      case 0x2A: {
        Bytes r = signature;
        r.push_back(0x90), r.push_back(0x00);
        return r;
      }
      default:
        return hex("6D 00");
    }
  }
  void Close() override { ++closes; }

 private:
  bool exists(const Bytes& path) const {
    for (const auto& [p, content] : files)
      if (p.size() >= path.size() && std::equal(path.begin(), path.end(), p.begin())) return true;
    return false;
  }

  Result<Bytes> select(std::uint8_t p1, const Bytes& data) {
    Bytes path = hex("3F 00");
    if (p1 == 0x04) {  // the applet
      current_ = path;
      return hex("90 00");
    }
    if (p1 == 0x08) {
      path.insert(path.end(), data.begin(), data.end());
    } else if (data.size() == 2 && data[0] == 0xDF) {  // a directory, child of the master file
      path.insert(path.end(), data.begin(), data.end());
    } else {  // a file in the current directory
      path.assign(current_.begin(), current_.begin() + std::min<std::size_t>(current_.size(), 4));
      path.insert(path.end(), data.begin(), data.end());
    }
    if (!exists(path)) return hex("6A 82");
    current_ = path;
    return hex("90 00");
  }

  Result<Bytes> readBinary(std::size_t offset, std::size_t le) {
    const auto file = files.find(current_);
    if (file == files.end()) return hex("69 86");
    const Bytes& content = file->second;
    if (offset > content.size()) return hex("6B 00");
    const std::size_t n = std::min(le, content.size() - offset);
    Bytes r(content.begin() + static_cast<std::ptrdiff_t>(offset),
            content.begin() + static_cast<std::ptrdiff_t>(offset + n));
    r.push_back(0x90), r.push_back(0x00);
    return r;
  }

  Bytes current_ = hex("3F 00");
};

}  // namespace oskel::test
