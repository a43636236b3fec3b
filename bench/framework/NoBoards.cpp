// The benchmarks drive no board: I/O privilege only locks their memory.
#include "framework/platform/PortBus.h"

namespace platform {
int BringUpPortBus() { return 0; }
}  // namespace platform
