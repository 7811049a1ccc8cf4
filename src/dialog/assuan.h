#pragma once
// The PIN dialog's Assuan client, in pieces that tests can reach: the escaping of what we send,
// the decoding of the data lines we receive, the description shown to the holder, and one whole
// dialog with a named PIN-entry program. Private to the PIN dialog and its tests.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "sign/prompt.h"
#include "base/error.h"

namespace oskel::pindialog {

// An Assuan line, LF included, is at most 1000 bytes long, in both directions.
inline constexpr std::size_t kMaxLine = 1000;

// `text` with "%", CR and LF written as "%25", "%0D" and "%0A" (Assuan percent-escaping), so that
// it can travel as the argument of one command line whatever it holds.
[[nodiscard]] std::string escape(std::string_view text);

// Appends the percent-decoded payload of a "D" line to `out`: "%XX" (two hexadecimal digits, any
// case) gives the byte XX, every other byte stands for itself. A "%" without two hexadecimal
// digits after it, or a raw CR or LF, makes the line malformed; `out` then keeps what was
// appended so far (the caller wipes it). Reserve `out` beforehand if it holds a secret: the
// decoding appends in place and never copies the secret elsewhere.
[[nodiscard]] Status decodeData(std::string_view data, Bytes& out);

// The dialog's description: the display name, the confirmation code and, when `tries` is not
// negative, the tries left. Plain text with line feeds; `escape` it before sending.
[[nodiscard]] std::string description(std::string_view name, std::string_view code, int tries);

// The keypad notice's description: as `description`, but telling the holder to type the PIN on
// the reader.
[[nodiscard]] std::string noticeDescription(std::string_view name, std::string_view code,
                                            int tries);

// The holder's time at a dialog ends this long before the moment it must be gone by: what is
// left covers ending the program (a grace to exit after BYE or SIGTERM, then SIGKILL) and reaping
// it. The program is told the whole seconds left of the holder's time (SETTIMEOUT); with less
// than one second left, no program is started and the answer is "cancelled".
inline constexpr std::chrono::seconds kEndReserve{1};

// The keypad notice with `program` (looked up on PATH when it holds no "/"), on a thread of its
// own: greeting, SETTITLE, SETDESC, SETOK, SETTIMEOUT, then CONFIRM --one-button, whose answer
// (the button, or the window closed) is the holder cancelling. The notice ends itself when
// `deadline` comes (it is gone by then) or `stop` is signalled, and then calls `onCancel` too;
// close() ends it without. Never null.
[[nodiscard]] std::unique_ptr<sign::PinPadNotice> showNotice(
    const std::string& program, const std::string& name, const std::string& code, int tries,
    std::chrono::steady_clock::time_point deadline, std::stop_token stop,
    std::function<void()> onCancel);

// One whole dialog with `program` (looked up on PATH when it holds no "/"): greeting, SETTITLE,
// SETDESC, SETPROMPT, SETTIMEOUT, GETPIN, BYE. Returns the PIN, the shared "cancelled" value
// when the holder cancelled, the program's own timeout passed, `deadline` came or `stop` was
// signalled (the program is then ended, and nothing it answers later is read), or an error of
// the dialog's own for anything else. The child is reaped and every descriptor closed before
// this returns, on every path, and by `deadline`.
[[nodiscard]] sign::PinAnswer askPin(const std::string& program, const std::string& name,
                                     const std::string& code, int tries,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::stop_token stop);

}  // namespace oskel::pindialog
