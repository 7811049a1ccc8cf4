// The PIN dialog: the PIN-entry hook of the dialog build. It runs the desktop's PIN-entry program
// (pinentry, as GnuPG uses it) and speaks the Assuan protocol with it over the child's standard
// input and output: one command line out, then response lines in until "OK" or "ERR".
//
// The PIN passes through exactly two buffers of ours: the line buffer that receives the "D" line
// and the byte string handed to the caller. The first is zeroed after every line and when the
// dialog ends; the second belongs to the caller (and is zeroed here on every failure).

#include "dialog/pin_dialog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/child.h"
#include "base/fd.h"
#include "base/hex.h"
#include "base/wipe.h"
#include "dialog/assuan.h"

namespace oskel {
namespace pindialog {
namespace {

constexpr std::string_view kTitle = "Identity card signature";
constexpr std::string_view kPrompt = "PIN:";
constexpr std::string_view kNoticeButton = "Cancel";

// An Assuan error code carries its source in the high bits and the libgpg-error code in the low
// 16 bits; GPG_ERR_CANCELED (99) is what the program answers when the holder cancels.
constexpr std::uint32_t kCanceled = 99;

// How often a read that waits checks whether the program is still alive: a program that exited
// while something else keeps its output open must not leave us waiting for that something else.
constexpr int kAliveCheckMs = 200;
// How long an ending program gets to exit before it is killed.
constexpr auto kExitGrace = std::chrono::seconds(2);

Error dialogError(std::string_view what) { return Error::other("pin dialog: " + std::string(what)); }

Error systemError(std::string_view call, int err) {
  return dialogError(std::string(call) + ": " + std::generic_category().message(err));
}

// A close-on-exec pipe whose ends lie above the standard descriptors, so that the child's dup2
// onto 0 and 1 can neither clobber the other end nor be a no-op that keeps close-on-exec (both
// happen when the service runs with its standard descriptors closed).
Status makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(systemError("pipe2", errno));
  for (int i = 0; i < 2; ++i) {
    Fd end(fds[i]);
    if (end.get() < 3) {
      int high = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
      if (high < 0) {
        int err = errno;
        if (i == 0) ::close(fds[1]);
        return fail(systemError("fcntl", err));
      }
      end = Fd(high);
    }
    (i == 0 ? readEnd : writeEnd) = std::move(end);
  }
  return {};
}

// Blocks SIGPIPE on this thread for its lifetime, so that writing to a program that has gone away
// fails with EPIPE instead of ending the service; `consume` takes back the signal that such a
// write left pending, unless one was already pending before.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  void consume() {
    if (wasPending_) return;
    const timespec zero{};
    while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

bool startsWithWord(std::string_view line, std::string_view word, std::string_view& rest) {
  if (!line.starts_with(word)) return false;
  std::string_view after = line.substr(word.size());
  if (!after.empty() && after.front() != ' ') return false;
  rest = after.empty() ? after : after.substr(1);
  return true;
}

// "ERR <code> [<description>]": "cancelled" for GPG_ERR_CANCELED, an error of our own otherwise.
Error errAnswer(std::string_view rest) {
  std::uint32_t code = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (ec != std::errc() || end == rest.data()) return dialogError("malformed ERR line");
  if ((code & 0xFFFFu) == kCanceled) return Error::shared(Code::cancelled);
  return dialogError("pinentry answered ERR " + std::string(rest));
}

// One running PIN-entry program and our two pipe ends to it.
class Dialog {
 public:
  Dialog() = default;
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // Closes the pipes and reaps the program: a program that ended the conversation politely gets
  // time to exit by itself, any other is asked to terminate and, failing that, killed.
  ~Dialog() {
    wipeLineBytes(line_.size());
    toChild_.reset();
    fromChild_.reset();
    if (pid_ <= 0 || exited_) return;
    if (!polite_) ::kill(pid_, SIGTERM);
    if (waitExit(kExitGrace)) return;
    ::kill(pid_, SIGKILL);
    waitChild(pid_);
  }

  Status start(const char* program) {
    Fd childIn, childOut;
    OSKEL_TRY(makePipe(childIn, toChild_));
    OSKEL_TRY(makePipe(fromChild_, childOut));
    // Our reading end never blocks: a read that would wait polls instead, checking on the child.
    int flags = ::fcntl(fromChild_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fromChild_.get(), F_SETFL, flags | O_NONBLOCK) < 0)
      return fail(systemError("fcntl", errno));

    // The child's own standard streams are the two pipes; spawnChild gives it nothing for
    // diagnostics and a clean signal state.
    const std::string argv[] = {program};
    Result<pid_t> pid = spawnChild(argv, {.in = childIn.get(), .out = childOut.get()});
    if (!pid) {
      return fail(dialogError("cannot start " + std::string(program) + ": " + pid.error().text()));
    }
    pid_ = *pid;
    // childIn and childOut close here: the program's exit is then seen as the end of its output.
    return {};
  }

  pid_t pid() const { return pid_; }

  // The greeting, "OK ...", that the program sends first.
  Status greeting() { return awaitOK(); }

  // `command` with an escaped argument, then its "OK".
  Status command(std::string_view command, std::string_view argument) {
    OSKEL_TRY(send(std::string(command) + " " + escape(argument)));
    return awaitOK();
  }

  // GETPIN: the data lines that come before the "OK" are the PIN, decoded into `pin`. At most
  // kMaxLine bytes in all, which the caller has reserved, so that no reallocation leaves a copy
  // of the secret behind.
  Status getPin(Bytes& pin) {
    OSKEL_TRY(send("GETPIN"));
    for (;;) {
      OSKEL_ASSIGN_OR_RETURN(std::string_view line, readLine());
      std::string_view rest;
      if (startsWithWord(line, "D", rest)) {
        Status decoded = pin.size() + rest.size() <= kMaxLine
                             ? decodeData(rest, pin)
                             : fail(dialogError("over-long PIN answer"));
        wipeLine();
        OSKEL_TRY(decoded);
        continue;
      }
      OSKEL_TRY(answer(line));
      if (inSync_) return {};
    }
  }

  // A command without argument, then its "OK".
  Status bare(std::string_view command) {
    OSKEL_TRY(send(std::string(command)));
    return awaitOK();
  }

  // BYE, when the conversation is still in step; its "OK" lets the program exit by itself.
  void finish() {
    if (!inSync_ || !send("BYE")) return;
    if (awaitOK()) polite_ = true;
  }

 private:
  Status send(std::string line) {
    line += '\n';
    if (line.size() > kMaxLine) return fail(dialogError("command line too long"));
    inSync_ = false;
    SigpipeBlock block;
    std::string_view left = line;
    while (!left.empty()) {
      ssize_t n = ::write(toChild_.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        if (err == EPIPE) block.consume();
        return fail(systemError("write to pinentry", err));
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Reads response lines until "OK" or "ERR", skipping comments and status lines.
  Status awaitOK() {
    for (;;) {
      OSKEL_ASSIGN_OR_RETURN(std::string_view line, readLine());
      OSKEL_TRY(answer(line));
      if (inSync_) return {};
    }
  }

  // Judges one response line other than data: "OK" ends the command, "ERR" ends it with an
  // error, comments and status lines are skipped, anything else breaks the conversation.
  Status answer(std::string_view line) {
    std::string_view rest;
    if (line.starts_with('#') || startsWithWord(line, "S", rest)) return {};
    if (startsWithWord(line, "OK", rest)) {
      inSync_ = true;
      return {};
    }
    if (startsWithWord(line, "ERR", rest)) {
      Error error = errAnswer(rest);
      inSync_ = true;
      return fail(std::move(error));
    }
    return fail(dialogError("unexpected line from pinentry"));
  }

  // The next line, without its LF, in line_ (valid until the next read or wipe).
  Result<std::string_view> readLine() {
    wipeLine();
    for (;;) {
      if (length_ == line_.size()) return fail(dialogError("over-long line from pinentry"));
      ssize_t n = ::read(fromChild_.get(), &line_[length_], 1);
      if (n == 1) {
        if (line_[length_] == '\n') return std::string_view(line_.data(), length_);
        ++length_;
        continue;
      }
      if (n == 0) return fail(dialogError("pinentry closed its output"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return fail(systemError("read from pinentry", errno));
      if (exited_) return fail(dialogError("pinentry exited"));
      pollfd p{fromChild_.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, kAliveCheckMs);
      if (ready < 0 && errno != EINTR) return fail(systemError("poll", errno));
      // After an exit the loop reads once more: what the program wrote before it went is kept.
      if (ready == 0) reapIfExited();
    }
  }

  void wipeLine() {
    wipeLineBytes(length_ < line_.size() ? length_ + 1 : line_.size());
    length_ = 0;
  }

  // Zeroes the first `n` bytes of the line buffer.
  void wipeLineBytes(std::size_t n) {
    wipe(std::span(reinterpret_cast<std::uint8_t*>(line_.data()), n));
  }

  // Reaps the program if it has exited (or was reaped behind our back, under SIGCHLD ignored).
  bool reapIfExited() {
    pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) exited_ = true;
    return exited_;
  }

  bool waitExit(std::chrono::steady_clock::duration grace) {
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!reapIfExited()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  pid_t pid_ = -1;
  bool exited_ = false;  // reaped
  bool polite_ = false;  // BYE acknowledged
  bool inSync_ = false;  // the last command's answer has been read in full
  Fd toChild_;
  Fd fromChild_;
  std::array<char, kMaxLine> line_{};
  std::size_t length_ = 0;
};

// The keypad notice: a Dialog run on a thread of its own, ended by the holder (CONFIRM answered)
// or by close() (the program terminated).
class Notice final : public sign::PinPadNotice {
 public:
  Notice(const char* program, std::string text, std::function<void()> onCancel)
      : thread_([this, program, text = std::move(text), onCancel = std::move(onCancel)] {
          run(program, text, onCancel);
        }) {}
  ~Notice() override { close(); }
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  bool cancelled() const override { return cancelled_.load(); }

  void close() override {
    {
      // Only a program not yet reaped is signalled: its process id cannot have been reused. One
      // that ignores the request to terminate is killed after the grace.
      std::unique_lock lock(mu_);
      closing_ = true;
      if (pid_ > 0 && !finished_) ::kill(pid_, SIGTERM);
      if (!ended_.wait_for(lock, kExitGrace, [this] { return finished_; }) && pid_ > 0)
        ::kill(pid_, SIGKILL);
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void run(const char* program, const std::string& text, const std::function<void()>& onCancel) {
    bool answered = false;
    {
      Dialog dialog;
      // Destroyed before the dialog reaps its program: from then on close() signals nothing.
      struct Finished {
        Notice& notice;
        ~Finished() {
          const std::lock_guard lock(notice.mu_);
          notice.finished_ = true;
          notice.ended_.notify_all();
        }
      } finished{*this};
      Status status = dialog.start(program);
      if (status) {
        const std::lock_guard lock(mu_);
        pid_ = dialog.pid();
        if (closing_) status = fail(dialogError("closed"));
      }
      if (status) status = dialog.greeting();
      if (status) status = dialog.command("SETTITLE", kTitle);
      if (status) status = dialog.command("SETDESC", text);
      if (status) status = dialog.command("SETOK", kNoticeButton);
      if (status) {
        status = dialog.bare("CONFIRM --one-button");
        // OK (the button) or "cancelled" (the window closed): either way the holder ended it.
        answered = status || status.error().is(Code::cancelled);
      }
      dialog.finish();
    }
    {
      const std::lock_guard lock(mu_);
      if (!answered || closing_) return;
      cancelled_ = true;
    }
    if (onCancel) onCancel();
  }

  std::mutex mu_;
  std::condition_variable ended_;  // finished_ became true
  pid_t pid_ = -1;         // guarded by mu_
  bool closing_ = false;   // guarded by mu_
  bool finished_ = false;  // guarded by mu_: the program is being or has been reaped
  std::atomic<bool> cancelled_{false};
  std::thread thread_;  // last: started once everything it uses exists
};

// The text shared by the dialog and the notice, after their first line.
std::string describe(std::string text, std::string_view name, std::string_view code, int tries) {
  text += name;
  text += "\n\nConfirmation code: ";
  text += code;
  text += "\nSign only if the web page shows the same code.";
  if (tries >= 0) {
    text += "\n\n";
    text += tries == 1 ? "1 try left." : std::to_string(tries) + " tries left.";
  }
  return text;
}

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '%': out += "%25"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

Status decodeData(std::string_view data, Bytes& out) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\r' || c == '\n') return fail(dialogError("malformed data line"));
    if (c != '%') {
      out.push_back(static_cast<std::uint8_t>(c));
      continue;
    }
    int high = i + 1 < data.size() ? hexValue(data[i + 1]) : -1;
    int low = i + 2 < data.size() ? hexValue(data[i + 2]) : -1;
    if (high < 0 || low < 0) return fail(dialogError("malformed data line"));
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    i += 2;
  }
  return {};
}

std::string description(std::string_view name, std::string_view code, int tries) {
  return describe("Enter the PIN of your identity card to sign as:\n", name, code, tries);
}

std::string noticeDescription(std::string_view name, std::string_view code, int tries) {
  return describe("Type the PIN of your identity card on the reader's keypad to sign as:\n", name,
                  code, tries);
}

std::unique_ptr<sign::PinPadNotice> showNotice(const char* program, const std::string& name,
                                               const std::string& code, int tries,
                                               std::function<void()> onCancel) {
  return std::make_unique<Notice>(program, noticeDescription(name, code, tries),
                                  std::move(onCancel));
}

sign::PinAnswer askPin(const char* program, const std::string& name, const std::string& code,
                       int tries) {
  sign::PinAnswer result;
  Dialog dialog;
  Status status = dialog.start(program);
  if (status) status = dialog.greeting();
  if (status) status = dialog.command("SETTITLE", kTitle);
  if (status) status = dialog.command("SETDESC", description(name, code, tries));
  if (status) status = dialog.command("SETPROMPT", kPrompt);
  if (status) {
    result.pin.reserve(kMaxLine);
    status = dialog.getPin(result.pin);
  }
  dialog.finish();
  if (!status) {
    wipe(result.pin);
    result.pin.clear();
    result.error = std::move(status).error();
  }
  return result;
}

}  // namespace pindialog

sign::PinPrompt makePinDialog(std::string program) {
  return [program = std::move(program)](const std::string& name, const std::string& code,
                                        int tries) {
    return pindialog::askPin(program.c_str(), name, code, tries);
  };
}

sign::PinPadNoticeHook makePinPadNotice(std::string program) {
  return [program = std::move(program)](const std::string& name, const std::string& code,
                                        int tries, std::function<void()> onCancel) {
    return pindialog::showNotice(program.c_str(), name, code, tries, std::move(onCancel));
  };
}

}  // namespace oskel
