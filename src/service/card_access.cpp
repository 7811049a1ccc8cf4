/*
 * The lock handle's deleter unlocks mu_, so CardAccess must outlive every CardLock.
 */
#include "service/card_access.h"

namespace oskel::service {

std::optional<CardLock> CardAccess::tryLock() {
  if (!mu_.try_lock()) return std::nullopt;
  return CardLock(&mu_, [](void* m) { static_cast<TryMutex*>(m)->unlock(); });
}

}  // namespace oskel::service
