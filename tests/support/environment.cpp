/*
 * Remembers each variable's value at its first change, so that restoring can write it back or
 * unset it.
 */
#include "environment.h"

#include <cstdlib>

namespace oskel::test {

void ScopedEnvironment::set(const std::string& name, const char* value) {
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    // The text is copied before setenv can invalidate getenv's pointer; nullopt keeps unset apart
    // from empty.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value != nullptr) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void ScopedEnvironment::restore() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  saved_.clear();
}

}  // namespace oskel::test
