#pragma once
// Environment variables changed for one test and put back after it.

#include <map>
#include <optional>
#include <string>

namespace oskel::test {

// Sets and unsets environment variables; restore(), and the destructor, give each variable it
// touched the value it had before its first change here, or unset it again. A member of the
// fixture, so that a failed assertion cannot skip the restoring. Not thread-safe, like setenv.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() { restore(); }

  // Sets `name` to `value`, or unsets it for null.
  void set(const std::string& name, const char* value);
  void set(const std::string& name, const std::string& value) { set(name, value.c_str()); }

  // The variables back as they were; later changes are recorded afresh.
  void restore();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace oskel::test
