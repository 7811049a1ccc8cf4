#pragma once
// Where the program a login item starts should not lie: a login item names the program by its
// path, so a program in a folder that is emptied or rebuilt leaves the login item starting
// nothing, or another build.

#include <optional>
#include <string>
#include <string_view>

namespace oskel::install {

// Why `executable` (an absolute, clean path) is a poor program for a login item, or nullopt:
// it lies in a build folder (a folder above it holds CMakeCache.txt) or in a temporary folder
// (/tmp, /var/tmp, /dev/shm or $TMPDIR). One clause, no advice.
[[nodiscard]] std::optional<std::string> placementConcern(std::string_view executable);

}  // namespace oskel::install
