#pragma once
// The operating-system services behind the login item: the home and configuration folders, the
// executable path, the user id, folder and file operations, and running the service manager's
// tool. File-system
// failures come back as "OP PATH: reason" so that the user sees which step failed on which path.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oskel::platform {

// Lexical clean of a "/"-separated path: repeated separators, "." elements and each name
// followed by ".." are removed, ".." directly under the root is dropped, no trailing separator
// remains; an empty result is ".". The file system is never consulted.
[[nodiscard]] std::string cleanPath(std::string_view path);

// The executable path from the path the process was started with (`started`, null or empty when
// the system reports none) and the working directory read at start-up. An absolute path is kept
// as it is; a relative one loses a leading "./" (when longer than two characters) and is put
// under `startDir`. Symbolic links are never resolved.
[[nodiscard]] Result<std::string> absoluteExecutable(const char* started,
                                                     const Result<std::string>& startDir);

// HOME, or "$HOME is not defined" when it is empty or unset.
[[nodiscard]] Result<std::string> homeDirectory();
// The user's configuration folder of the XDG Base Directory rules: XDG_CONFIG_HOME when it is an
// absolute path (a relative or empty one is ignored, as the rules say), else HOME joined with
// ".config"; cleaned lexically. Fails as homeDirectory does when HOME is needed and missing.
[[nodiscard]] Result<std::string> configHome();
// This process's executable path: the path it was started with (as execve(2) received it, the
// auxiliary vector's AT_EXECFN) made absolute with the working directory it had at start-up.
[[nodiscard]] Result<std::string> executablePath();
// The real user id.
[[nodiscard]] uid_t realUserId();

// Creates `path` and its missing parents with `mode` (less the umask); an existing folder is
// no error.
[[nodiscard]] Status makeFolders(const std::string& path, mode_t mode);
// Creates the file with `mode` (less the umask) or truncates an existing one, and writes `text`.
[[nodiscard]] Status writeFile(const std::string& path, std::string_view text, mode_t mode);
// Whether something exists at `path`; a failed query counts as absent.
[[nodiscard]] bool fileExists(const std::string& path);
// Removes the file; a file that does not exist is no error.
[[nodiscard]] Status removeFile(const std::string& path);
// The contents of the file at `path`, at most `limit` bytes of it; "open PATH: reason" (or read)
// when it cannot be read.
[[nodiscard]] Result<std::string> readFile(const std::string& path, std::size_t limit = 1 << 16);
// Runs `tool`, looked up on PATH, with `args`, the environment inherited and standard input,
// output and error on /dev/null, and waits for it. Returns its exit status (0 to 255); the
// error says why it did not start ("TOOL: No such file or directory") or that a signal ended it
// ("TOOL: killed by signal N"). Callers to whom the outcome does not matter discard it.
[[nodiscard]] Result<int> runTool(const std::string& tool, const std::vector<std::string>& args);
// What a tool printed on its standard output and its exit status.
struct ToolOutput {
  int status = 0;
  std::string output;  // at most the `limit` given; the rest is read and dropped
};
// runTool with the tool's standard output captured.
[[nodiscard]] Result<ToolOutput> runToolForOutput(const std::string& tool,
                                                  const std::vector<std::string>& args,
                                                  std::size_t limit = 1 << 16);

}  // namespace oskel::platform
