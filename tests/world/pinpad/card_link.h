#pragma once
// The reader's side of the link to the world's virtual card (vcard.py), in the wire protocol of
// the vpcd reader driver: the reader listens on a loopback TCP port, a card connects to it (an
// open connection is a card in the reader), and every message is a 2-byte big-endian length
// and its bytes. One byte from the reader is a control (00 power off, 01 power on, 02 reset,
// 04 send the ATR, which is also the presence check); more is a command APDU. The card answers
// the ATR request and every command; nothing else.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace oskel::pinpad {

class CardLink {
 public:
  CardLink() = default;
  CardLink(const CardLink&) = delete;
  CardLink& operator=(const CardLink&) = delete;
  ~CardLink() { close(); }

  // Listens on 127.0.0.1:port. False when the port cannot be had.
  [[nodiscard]] bool listen(std::uint16_t port);
  // Drops the card's connection and stops listening.
  void close();

  // Whether a card is in the reader: takes a card that has connected since, then asks the
  // connected card for its ATR (kept for atr()). A card that does not answer is dropped.
  [[nodiscard]] bool present();
  // Powers the card up (or resets it) and reads its ATR; nullopt when no card answers.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> powerUp(bool reset);
  void powerDown();
  // One command APDU and the card's response; nullopt when the card has gone.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> exchange(
      std::span<const std::uint8_t> apdu);
  // Waits up to `ms` milliseconds for the card to leave; true when it has (it is dropped).
  // The card never speaks unasked, so anything readable means its connection closed.
  [[nodiscard]] bool leftWithin(int ms);

  [[nodiscard]] const std::vector<std::uint8_t>& atr() const { return atr_; }

 private:
  bool send(std::span<const std::uint8_t> message);
  std::optional<std::vector<std::uint8_t>> receive(int timeout_ms);
  std::optional<std::vector<std::uint8_t>> askAtr();
  void acceptWaiting();
  void drop();

  int listener_ = -1;
  int card_ = -1;
  std::vector<std::uint8_t> atr_;
};

}  // namespace oskel::pinpad
