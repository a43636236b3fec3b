/*
 * The four program-wide object pointers, each null until start-up sets it.
 */
#include "control/Globals.h"

IoHardware* HW = nullptr;
SampleLoopTask* SampleLoop = nullptr;
MatlabNet* MNET = nullptr;
VisionNet* VNET = nullptr;
