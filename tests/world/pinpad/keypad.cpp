/*
 * Plays a keypad through files in one folder: actions are taken line by line from "keypad", while
 * "state", "structure" and "log" show what happened. The next method repeats pop until a line, the
 * deadline or an interruption ends the wait, and parseAction turns the line into an action. State
 * and structure are replaced whole, whereas the log only grows.
 */
#include "keypad.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace oskel::pinpad {
namespace {

// Owns a descriptor for one scope. It may hold a failed open's -1, so users check fd first.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);  // also releases the flock
  }
};

bool writeAll(int fd, std::string_view text) {
  // A write may take only part of the text, so the loop goes on with the remainder.
  while (!text.empty()) {
    const ssize_t k = ::write(fd, text.data(), text.size());
    if (k <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(k));
  }
  return true;
}

KeypadAction parseAction(std::string_view line) {
  if (line == "timeout") return {KeypadAction::Kind::timeout, {}};
  if (line == "cancel") return {KeypadAction::Kind::cancel, {}};
  constexpr std::string_view kType = "type ";
  if (line.starts_with(kType)) {
    const std::string_view digits = line.substr(kType.size());
    // This also holds for no digits at all, so "type " is an entry of length 0, while "type 12a4"
    // falls through to unknown with the whole line kept.
    if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return {KeypadAction::Kind::type, std::string(digits)};
    }
  }
  return {KeypadAction::Kind::unknown, std::string(line)};
}

}  // namespace

std::string spacedHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string Keypad::path(std::string_view name) const {
  return folder_ + "/" + std::string(name);
}

bool Keypad::pop(std::string& line) {
  const Fd f(::open(path("keypad").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  // The lock lasts until f is destroyed, covering both the read and the rewrite. Writers must take
  // the same flock, or a line added in between could be lost.
  if (f.fd < 0 || ::flock(f.fd, LOCK_EX) != 0) return false;
  std::string text;
  char buf[512];
  for (ssize_t k; (k = ::read(f.fd, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(k));
  }
  // Blank lines are no action; skip them.
  std::size_t start = text.find_first_not_of("\n");
  if (start == std::string::npos) return false;
  // For "\ncancel\ntype 1234\n", start is 1 and end is 7: the line is "cancel" and "type 1234\n"
  // goes back to the file.
  const std::size_t end = text.find('\n', start);
  line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const std::string rest = end == std::string::npos ? "" : text.substr(end + 1);
  // Truncating does not move the file offset; without the seek, the rest would land after a gap of
  // zero bytes.
  return ::ftruncate(f.fd, 0) == 0 && ::lseek(f.fd, 0, SEEK_SET) == 0 && writeAll(f.fd, rest);
}

void Keypad::replace(std::string_view name, std::string_view content) {
  // Written aside and renamed, so a reader never sees half of it.
  const std::string final_path = path(name);
  const std::string temp = final_path + ".new";
  {
    const Fd f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // Returning before the rename leaves the previous file in place. The inner scope also closes
    // the new file before it is renamed.
    if (f.fd < 0 || !writeAll(f.fd, content)) return;
  }
  (void)std::rename(temp.c_str(), final_path.c_str());
}

void Keypad::setState(std::string_view state) { replace("state", std::string(state) + "\n"); }

KeypadAction Keypad::next(std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& interrupted) {
  std::string line;
  KeypadAction action{KeypadAction::Kind::expired, {}};
  bool waiting = false;
  while (true) {
    // The queue is tried before the clock, so a line already waiting is taken even when the
    // deadline has passed.
    if (pop(line)) {
      action = parseAction(line);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // The state is written once, on the first empty try; an action queued beforehand never shows
    // "waiting".
    if (!waiting) {
      setState("waiting");
      waiting = true;
    }
    // The loop has no sleep of its own, so this callback sets its pace; the reader's callback
    // waits up to 20 ms for the card to leave.
    if (interrupted()) {
      action.kind = KeypadAction::Kind::interrupted;
      break;
    }
  }
  if (waiting) setState("idle");
  return action;
}

void Keypad::recordStructure(std::span<const std::uint8_t> structure) {
  replace("structure", spacedHex(structure) + "\n");
}

void Keypad::log(std::span<const std::uint8_t> structure, std::string_view outcome) {
  const Fd f(::open(path("log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (f.fd >= 0) (void)writeAll(f.fd, spacedHex(structure) + " -> " + std::string(outcome) + "\n");
}

}  // namespace oskel::pinpad
