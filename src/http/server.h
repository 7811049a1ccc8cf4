#pragma once
// The one HTTP handler of the service: a gate (Host, origin, path, CORS, method, content type,
// body size), then the hello, read and sign endpoints. Pure: no sockets.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "http/message.h"
#include "reader/pcsc.h"

namespace oskel::http {

inline constexpr int kPort = 47613;
inline constexpr const char* kVersion = "0.3.0";
inline constexpr const char* kDevOrigin = "http://localhost:3000";

// The PIN-entry hook: shows the cleaned display name, the confirmation code and the tries left
// (-1 unknown), and returns the PIN bytes, or an error ("cancelled" when the holder cancels).
// The caller zeroes `pin` on every path, also when an error comes with bytes.
struct PinAnswer {
  Bytes pin;
  std::optional<Error> error;
};
using PinPrompt = std::function<PinAnswer(const std::string& name, const std::string& code,
                                          int tries)>;
// Process-wide, optional. Installed before the first request and never changed afterwards.
extern PinPrompt pinPrompt;
bool signAvailable();

// A lock that is only ever tried, never waited for; it may be released from any thread (the
// reply that holds it is written on the HTTP layer's thread).
class TryMutex {
 public:
  bool try_lock() { return !locked_.exchange(true, std::memory_order_acquire); }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

using SystemOpener = std::function<Result<std::unique_ptr<System>>()>;

class Server {
 public:
  std::set<std::string> origins;
  std::string host;
  TryMutex mu;
  SystemOpener open;

  // The body limit of an API path: 2048 for /v1/sign, 1024 for the others.
  static std::size_t bodyLimit(std::string_view path);

  // Gate steps 1-6, which need only the header section: a refusal or the preflight answer, or
  // nullopt when the body (at most bodyLimit(path) bytes) is to be read and ServeHTTP called.
  std::optional<Response> admit(const Request& head) const;

  // The whole gate and the endpoints. A reply that took `mu` carries it in `hold` until the
  // reply is destroyed.
  Response ServeHTTP(const Request& request);
};

std::unique_ptr<Server> NewServer(bool dev, SystemOpener open);

}  // namespace oskel::http
