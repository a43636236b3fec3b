// A program that drives no board (a benchmark, halvik-check): I/O privilege
// only keeps its threads off the loop's CPU and locks its memory.
#include "framework/platform/PortBus.h"

namespace platform {
int BringUpPortBus() { return 0; }
}  // namespace platform
