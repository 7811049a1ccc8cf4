// The PIN dialog: the PIN-entry hook of the dialog build. It runs the desktop's PIN-entry program
// (pinentry, as GnuPG uses it) and speaks the Assuan protocol with it over the child's standard
// input and output: one command line out, then response lines in until "OK" or "ERR".
//
// The PIN passes through exactly two buffers of ours: the line buffer that receives the "D" line
// and the byte string handed to the caller. The first is zeroed after every line and when the
// dialog ends; the second belongs to the caller (and is zeroed here on every failure, also when
// the time is up or the caller stops the dialog after part of the PIN came in).
//
// A dialog has a moment by which it must be gone. The program is told how long it may stay
// open (SETTIMEOUT), but nothing rests on that: every wait for the program ends when the
// holder's time is up or the caller's stop token is signalled, and the dialog then ends the
// program itself.

#include "dialog/pin_dialog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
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

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTitle = "Identity card signature";
constexpr std::string_view kPrompt = "PIN:";
constexpr std::string_view kNoticeButton = "Cancel";

// An Assuan error code carries its source in the high bits and the libgpg-error code in the low
// 16 bits; GPG_ERR_CANCELED (99) is what the program answers when the holder cancels,
// GPG_ERR_TIMEOUT (62) when the time it was given with SETTIMEOUT ran out.
constexpr std::uint32_t kCanceled = 99;
constexpr std::uint32_t kTimeout = 62;

// How often a read that waits checks whether the program is still alive: a program that exited
// while something else keeps its output open must not leave us waiting for that something else.
constexpr int kAliveCheckMs = 200;
// How long an ending program gets to exit, by itself after BYE or after SIGTERM, before it is
// killed; well inside kEndReserve, so that a dialog ended at the end of the holder's time is
// reaped by its moment.
constexpr auto kExitGrace = std::chrono::milliseconds(500);
static_assert(kExitGrace < kEndReserve);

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

// "ERR <code> [<description>]": "cancelled" for GPG_ERR_CANCELED and GPG_ERR_TIMEOUT, an error
// of our own otherwise.
Error errAnswer(std::string_view rest) {
  std::uint32_t code = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (ec != std::errc() || end == rest.data()) return dialogError("malformed ERR line");
  if ((code & 0xFFFFu) == kCanceled || (code & 0xFFFFu) == kTimeout)
    return Error::shared(Code::cancelled);
  return dialogError("pinentry answered ERR " + std::string(rest));
}

// Wakes a Dialog's wait through its wake pipe; called by the thread that signals the stop.
struct Wake {
  int fd;
  void operator()() const noexcept {
    const char byte = 1;
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
  }
};

// One running PIN-entry program and our two pipe ends to it, over by `deadline` less
// kEndReserve or when `stop` is signalled.
class Dialog {
 public:
  Dialog(Clock::time_point deadline, std::stop_token stop)
      : closeAt_(deadline - kEndReserve), stop_(std::move(stop)) {}
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // Closes the pipes and reaps the program: a program that ended the conversation politely gets
  // time to exit by itself, any other is asked to terminate and, failing that, killed.
  ~Dialog() {
    onStop_.reset();  // waits for a wake that is under way, which writes to wakeWrite_
    wipeLineBytes(line_.size());
    toChild_.reset();
    fromChild_.reset();
    wakeRead_.reset();
    wakeWrite_.reset();
    if (pid_ <= 0 || exited_) return;
    if (!polite_) ::kill(pid_, SIGTERM);
    if (waitExit(kExitGrace)) return;
    ::kill(pid_, SIGKILL);
    waitChild(pid_);
  }

  // "cancelled", and nothing started, when the caller stopped the dialog or less than a whole
  // second of the holder's time is left.
  Status start(const std::string& program) {
    if (over() || secondsLeft() < 1) return fail(Code::cancelled);
    if (stop_.stop_possible()) {
      OSKEL_TRY(makePipe(wakeRead_, wakeWrite_));
      onStop_.emplace(stop_, Wake{wakeWrite_.get()});
    }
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
      return fail(dialogError("cannot start " + program + ": " + pid.error().text()));
    }
    pid_ = *pid;
    // childIn and childOut close here: the program's exit is then seen as the end of its output.
    return {};
  }

  // The greeting, "OK ...", that the program sends first.
  Status greeting() { return awaitOK(); }

  // `command` with an escaped argument, then its "OK".
  Status command(std::string_view command, std::string_view argument) {
    OSKEL_TRY(send(std::string(command) + " " + escape(argument)));
    return awaitOK();
  }

  // SETTIMEOUT with the whole seconds left of the holder's time, so that the program ends its
  // window no later than this dialog would; "cancelled" when not one is left (0 would mean no
  // timeout at all).
  Status setTimeout() {
    const auto seconds = secondsLeft();
    if (seconds < 1) return fail(Code::cancelled);
    return command("SETTIMEOUT", std::to_string(seconds));
  }

  // Whether the dialog must end now: the holder's time is up, or the caller stopped it.
  bool over() const { return stop_.stop_requested() || Clock::now() >= closeAt_; }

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
  // Not when the dialog is over: its program is ended instead.
  void finish() {
    if (!inSync_ || over() || !send("BYE")) return;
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

  // The next line, without its LF, in line_ (valid until the next read or wipe). "cancelled" once
  // the dialog is over, also when the line is already waiting in the pipe: what the program says
  // after that is never taken.
  Result<std::string_view> readLine() {
    wipeLine();
    for (;;) {
      if (length_ == 0 && over()) return fail(Code::cancelled);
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
      if (over()) return fail(Code::cancelled);
      // A negative descriptor (no stop token to watch) is skipped by poll.
      pollfd p[2] = {{fromChild_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      int ready = ::poll(p, 2, waitMs());
      if (ready < 0 && errno != EINTR) return fail(systemError("poll", errno));
      // After an exit the loop reads once more: what the program wrote before it went is kept.
      if (ready == 0) reapIfExited();
    }
  }

  // How long one poll may wait: until the alive check or the end of the holder's time, whichever
  // comes first, rounded up so that the end is not polled for in a loop of zero waits.
  int waitMs() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(closeAt_ - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0,
                                                                        kAliveCheckMs));
  }

  // The whole seconds left of the holder's time.
  long long secondsLeft() const {
    return std::chrono::floor<std::chrono::seconds>(closeAt_ - Clock::now()).count();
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

  const Clock::time_point closeAt_;  // the end of the holder's time
  const std::stop_token stop_;
  pid_t pid_ = -1;
  bool exited_ = false;  // reaped
  bool polite_ = false;  // BYE acknowledged
  bool inSync_ = false;  // the last command's answer has been read in full
  Fd toChild_;
  Fd fromChild_;
  Fd wakeRead_, wakeWrite_;  // written once when stop_ is signalled; open only if it can be
  std::optional<std::stop_callback<Wake>> onStop_;
  std::array<char, kMaxLine> line_{};
  std::size_t length_ = 0;
};

// The keypad notice: a Dialog run on a thread of its own, ended by the holder (CONFIRM answered),
// by its moment, by the caller's stop token, or by close(). The first three are reported through
// onCancel once the program is gone; close() and a program that fails are not.
class Notice final : public sign::PinPadNotice {
 public:
  Notice(const std::string& program, std::string text, Clock::time_point deadline,
         std::stop_token stop, std::function<void()> onCancel)
      : callerStop_(std::move(stop), Forward{&ending_}),
        thread_([this, program, text = std::move(text), deadline,
                 onCancel = std::move(onCancel)] { run(program, text, deadline, onCancel); }) {}
  ~Notice() override { close(); }
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  // Ends the dialog through the stop token it watches, so that the thread that runs it ends its
  // program itself (terminated, killed after the grace, reaped) and no process id is signalled
  // from here after it may have been reaped.
  void close() override {
    {
      const std::lock_guard lock(mu_);
      closing_ = true;
    }
    ending_.request_stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  // The caller's stop ends the notice as close() does, but is reported through onCancel.
  struct Forward {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
  };

  void run(const std::string& program, const std::string& text, Clock::time_point deadline,
           const std::function<void()>& onCancel) {
    Status status;
    {
      Dialog dialog(deadline, ending_.get_token());
      status = dialog.start(program);
      if (status) status = dialog.greeting();
      if (status) status = dialog.command("SETTITLE", kTitle);
      if (status) status = dialog.command("SETDESC", text);
      if (status) status = dialog.command("SETOK", kNoticeButton);
      if (status) status = dialog.setTimeout();
      if (status) status = dialog.bare("CONFIRM --one-button");
      dialog.finish();
    }
    // OK (the button) or "cancelled" (the window closed, the time up, the caller's stop): the
    // request is over for the notice. Anything else is the notice failing.
    const bool ended = status || status.error().is(Code::cancelled);
    {
      const std::lock_guard lock(mu_);
      if (!ended || closing_) return;
    }
    if (onCancel) onCancel();
  }

  std::mutex mu_;
  bool closing_ = false;  // guarded by mu_
  std::stop_source ending_;  // the dialog's stop token
  std::stop_callback<Forward> callerStop_;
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

std::unique_ptr<sign::PinPadNotice> showNotice(const std::string& program,
                                               const std::string& name, const std::string& code,
                                               int tries, Clock::time_point deadline,
                                               std::stop_token stop,
                                               std::function<void()> onCancel) {
  return std::make_unique<Notice>(program, noticeDescription(name, code, tries), deadline,
                                  std::move(stop), std::move(onCancel));
}

sign::PinAnswer askPin(const std::string& program, const std::string& name,
                       const std::string& code, int tries, Clock::time_point deadline,
                       std::stop_token stop) {
  sign::PinAnswer result;
  Dialog dialog(deadline, std::move(stop));
  Status status = dialog.start(program);
  if (status) status = dialog.greeting();
  if (status) status = dialog.command("SETTITLE", kTitle);
  if (status) status = dialog.command("SETDESC", description(name, code, tries));
  if (status) status = dialog.command("SETPROMPT", kPrompt);
  if (status) status = dialog.setTimeout();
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
                                        int tries, std::chrono::steady_clock::time_point deadline,
                                        std::stop_token stop) {
    return pindialog::askPin(program, name, code, tries, deadline, std::move(stop));
  };
}

sign::PinPadNoticeHook makePinPadNotice(std::string program) {
  return [program = std::move(program)](const std::string& name, const std::string& code,
                                        int tries, std::chrono::steady_clock::time_point deadline,
                                        std::stop_token stop, std::function<void()> onCancel) {
    return pindialog::showNotice(program, name, code, tries, deadline, std::move(stop),
                                 std::move(onCancel));
  };
}

}  // namespace oskel
