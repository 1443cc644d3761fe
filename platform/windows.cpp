/*
 * Fills the operation table at start-up and rebuilds it whole on restore.
 */
#include "platform/windows.h"

namespace platform {
namespace {

Operations RealOperations() {
  Operations real{};
// The leading :: picks the Windows function, not platform's forwarder.
#define VESPRA_PLATFORM_REAL(name) real.name = &::name;
  VESPRA_PLATFORM_OPERATIONS(VESPRA_PLATFORM_REAL)
#undef VESPRA_PLATFORM_REAL
  return real;
}

}  // namespace

Operations table = RealOperations();

void RestoreAll() { table = RealOperations(); }

}  // namespace platform
