// The program's one object of each active class, created once by start-up with
// `new`, published here and never deleted; and the tick rate in force.
#pragma once

class IoHardware;
class SampleLoopTask;
class MatlabNet;
class VisionNet;
class ExternalInterrupt;

extern IoHardware* HW;
extern SampleLoopTask* SampleLoop;
extern MatlabNet* MNET;
extern VisionNet* VNET;
extern ExternalInterrupt* ExtInt;
extern double ActualSampleRate;  // Hz
