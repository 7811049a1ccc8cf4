#include "install/placement.h"

#include <cstdlib>
#include <vector>

#include "platform/platform.h"

namespace oskel::install {
namespace {

// The path of `folder` is a prefix of `path` that ends at a separator.
bool inside(std::string_view path, const std::string& folder) {
  if (folder.empty() || folder == "/") return false;
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

std::optional<std::string> placementConcern(std::string_view executable) {
  const std::string exe(executable);
  // CMake writes CMakeCache.txt at the top of every build folder; the nearest one is named.
  for (std::size_t end = exe.rfind('/'); end != std::string::npos && end > 0;
       end = exe.rfind('/', end - 1)) {
    const std::string folder = exe.substr(0, end);
    if (platform::fileExists(folder + "/CMakeCache.txt")) {
      return exe + " lies in the build folder " + folder +
             ", where the next build or clean replaces or removes it";
    }
  }
  std::vector<std::string> temporary{"/tmp", "/var/tmp", "/dev/shm"};
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] == '/') {
    temporary.push_back(platform::cleanPath(tmpdir));
  }
  for (const std::string& folder : temporary) {
    if (inside(exe, folder)) {
      return exe + " lies in the temporary folder " + folder +
             ", which the system empties from time to time";
    }
  }
  return std::nullopt;
}

}  // namespace oskel::install
