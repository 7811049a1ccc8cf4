/*
 * Turns the card lock into a hold that a reply can carry, and lends each operation a freshly
 * opened card system; `withSystem` takes no lock itself.
 */
#include "http/card_access.h"

#include <utility>

namespace oskel::http {

std::optional<Hold> CardAccess::tryHold() {
  if (!mu.try_lock()) return std::nullopt;
  // The hold keeps a bare pointer to `mu`, so this object must outlive it.
  return Hold(&mu, [](void* m) { static_cast<TryMutex*>(m)->unlock(); });
}

Status CardAccess::withSystem(const std::function<Status(System&)>& operation) {
  auto opened = open();
  if (!opened) return std::unexpected(std::move(opened).error());
  // Released on every path out of `operation`, exceptions included.
  const std::unique_ptr<System, void (*)(System*)> system(opened->release(), [](System* s) {
    s->Release();
    delete s;
  });
  return operation(*system);
}

}  // namespace oskel::http
