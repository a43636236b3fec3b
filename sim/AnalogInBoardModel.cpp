#include "sim/AnalogInBoardModel.h"

// The board is inline in its header: the rig's direct way compiles its
// accesses into its own.
