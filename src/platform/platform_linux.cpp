/*
 * Implements the path, file and process services on Linux system calls, turning failures into
 * results or statuses with a readable reason instead of throwing on them. Path cleaning is pure
 * text work, and the configuration folder and executable path are derived from the environment,
 * the auxiliary vector and a working directory captured before main. File operations share one
 * error format. Both ways of running a tool spawn a child and end in the same wait step; the
 * capturing one must empty its pipe before that wait.
 */
#include "platform/platform.h"

#include "base/child.h"
#include "base/fd.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

namespace oskel::platform {
namespace {

// Takes the error number as a parameter so that a caller can pass one saved earlier, or one no
// system call set, as makeFolders does with ENOTDIR.
Error fileError(std::string_view op, const std::string& path, int err) {
  return Error::other(std::string(op) + " " + path + ": " + std::generic_category().message(err));
}

// A failure here is stored, not reported at once: absoluteExecutable looks at it only when the
// start-up path is relative.
Result<std::string> readWorkingDirectory() {
  // glibc allocates a buffer of the right size when given none.
  const std::unique_ptr<char, decltype(&std::free)> dir(::getcwd(nullptr, 0), &std::free);
  if (!dir) return fail("getwd: " + std::generic_category().message(errno));
  return std::string(dir.get());
}

// Read during static initialisation, before main can change directory: a relative start-up path
// only means something against the directory the process started in.
const Result<std::string> startDirectory = readWorkingDirectory();


}  // namespace

// Works as a stack: a name is pushed and ".." pops the last one. "a/../../b" pushes and pops "a",
// counts one leading "..", then pushes "b", giving "../b"; "/a/../../b" gives "/b".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> names;
  std::size_t leadingUps = 0;  // ".." elements of a relative path that nothing can cancel
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(pos, end - pos);
    // After the last element this is one past the size, which ends the loop before substr could be
    // called out of range.
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) {
        names.pop_back();
      } else if (!rooted) {
        ++leadingUps;
      }
      continue;
    }
    names.push_back(name);
  }
  std::string out = rooted ? "/" : "";
  // These can all go first because ".." is counted only while no name is held.
  for (std::size_t i = 0; i < leadingUps; ++i) out += i == 0 ? ".." : "/..";
  for (const std::string_view name : names) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
  }
  return out.empty() ? "." : out;
}

Result<std::string> absoluteExecutable(const char* started, const Result<std::string>& startDir) {
  if (started == nullptr || *started == '\0') return fail("cannot find executable path");
  std::string_view path(started);
  if (path.front() == '/') return std::string(path);
  if (!startDir) return fail(startDir.error());
  // The length test keeps a bare "./" from becoming an empty path. "./bin/x" started in "/opt"
  // gives "/opt/bin/x"; "../x" stays as "/opt/../x".
  if (path.size() > 2 && path.starts_with("./")) path.remove_prefix(2);
  return *startDir + "/" + std::string(path);
}

Result<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
  return std::string(home);
}

Result<std::string> configHome() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Testing the first character rejects both an empty and a relative value, and HOME is not read
  // when this one is used.
  if (config != nullptr && *config == '/') return cleanPath(config);
  OSKEL_ASSIGN_OR_RETURN(const std::string home, homeDirectory());
  return cleanPath(home + "/.config");
}

// getauxval returns 0 for an absent entry, which arrives as null and yields the "cannot find"
// error.
Result<std::string> executablePath() {
  // AT_EXECFN is the path handed to execve(2), exactly as given: symbolic links unresolved,
  // unlike /proc/self/exe.
  return absoluteExecutable(reinterpret_cast<const char*>(getauxval(AT_EXECFN)), startDirectory);
}

uid_t realUserId() { return ::getuid(); }

// Recurses towards the root until a folder exists, then creates the missing ones on the way back,
// all with the same mode. stat follows links, so a link to a folder counts as a folder.
Status makeFolders(const std::string& path, mode_t mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return fail(fileError("mkdir", path, ENOTDIR));
  }
  if (const std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    OSKEL_TRY(makeFolders(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first because the lstat below may overwrite errno.
    const int err = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return fail(fileError("mkdir", path, err));
  }
  return {};
}

Status writeFile(const std::string& path, std::string_view text, mode_t mode) {
  // Closed on early returns; the normal path closes it itself to see close's error.
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!file) return fail(fileError("open", path, errno));
  while (!text.empty()) {
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("write", path, errno));
    }
    // write may accept only part of the text, so the loop goes on with the remainder.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // release gives up ownership, so the destructor does not close the same descriptor again.
  if (::close(file.release()) != 0) return fail(fileError("close", path, errno));
  return {};
}

bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(fileError("remove", path, errno));
  }
  return {};
}

Result<std::string> readFile(const std::string& path, std::size_t limit) {
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(fileError("open", path, errno));
  std::string text;
  char buffer[4096];
  while (text.size() < limit) {
    // Asking for no more than what is left keeps the limit exact: with 5000, full reads take 4096
    // and then 904 bytes. A longer file is cut without an error.
    const ssize_t got = ::read(file.get(), buffer, std::min(sizeof buffer, limit - text.size()));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("read", path, errno));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

namespace {

// The exit status of the tool that spawnChild started, or why there is none.
Result<int> finishTool(const std::string& tool, const Result<pid_t>& child) {
  if (!child) return fail(child.error().wrapped(tool));
  const int status = waitChild(*child);
  if (status < 0) return fail(tool + ": cannot wait for it");
  // Checked before WEXITSTATUS, which has a meaning only for a child that exited normally.
  if (WIFSIGNALED(status)) return fail(tool + ": killed by signal " + std::to_string(WTERMSIG(status)));
  return WEXITSTATUS(status);
}

}  // namespace

Result<int> runTool(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  return finishTool(tool, spawnChild(argv));
}

Result<ToolOutput> runToolForOutput(const std::string& tool, const std::vector<std::string>& args,
                                    std::size_t limit) {
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(tool + ": pipe: " + std::generic_category().message(errno));
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  // The child's dup2 onto its standard output must not meet a descriptor that already is 1.
  if (writeEnd.get() < 3) {
    // Duplicates to the lowest free descriptor from 3 up, keeping close-on-exec. Low numbers turn
    // up when the process itself was started with standard streams closed.
    Fd high(::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, 3));
    if (!high) return fail(tool + ": fcntl: " + std::generic_category().message(errno));
    writeEnd = std::move(high);
  }
  const Result<pid_t> child = spawnChild(argv, {.out = writeEnd.get()});
  // The parent's copy must go before reading: end of file comes only when no write end is open, so
  // the loop below would otherwise wait forever.
  writeEnd = Fd();
  ToolOutput result;
  if (child) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Once the limit is reached room is 0, yet reading goes on, so that the tool does not block
      // on a full pipe.
      const std::size_t room = limit - std::min(limit, result.output.size());
      result.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
  }
  // Also reached when the spawn failed or reading broke off, so a started child is waited for
  // either way.
  OSKEL_ASSIGN_OR_RETURN(result.status, finishTool(tool, child));
  return result;
}

}  // namespace oskel::platform
