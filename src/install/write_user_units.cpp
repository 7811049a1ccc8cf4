// Writes the user units that the package installs in /usr/lib/systemd/user, with the texts that
// `-install` writes: write_user_units FOLDER EXECUTABLE.

#include <cstdio>
#include <string>
#include <utility>

#include "install/systemd.h"
#include "platform/platform.h"

// Exit status 2 means a wrong call, 1 a path systemd refuses or a failed write, 0 both units
// written.
int main(int argc, char** argv) {
  // The count is tested first, so argv[2] exists when its first character is read; an empty string
  // fails the slash test too.
  if (argc != 3 || argv[2][0] != '/') {
    std::fprintf(stderr, "usage: write_user_units FOLDER ABSOLUTE-EXECUTABLE\n");
    return 2;
  }
  const std::string folder = argv[1];
  // Filled in before the loop, so a refused path leaves the folder untouched.
  const oskel::Result<std::string> service = oskel::install::serviceUnit(argv[2]);
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().text().c_str());
    return 1;
  }
  // The socket unit goes first; if the service unit then fails to write, the socket unit stays
  // behind.
  for (const auto& [name, text] : {std::pair{oskel::install::kSocketUnit, oskel::install::socketUnit()},
                                   std::pair{oskel::install::kServiceUnit, *service}}) {
    const std::string path = folder + "/" + std::string(name);
    if (const oskel::Status written = oskel::platform::writeFile(path, text, 0644); !written) {
      std::fprintf(stderr, "%s\n", written.error().text().c_str());
      return 1;
    }
  }
  return 0;
}
