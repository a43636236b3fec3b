// The controller's pieces as Controller::Assemble publishes them, for the
// code that reaches them without a Controller at hand (the loop's cycle, the
// console, the signal handlers, start-up): one of each in a process, never
// deleted while published; nullptr before Assemble and after the
// Controller's end.
#pragma once

class IoHardware;
class SampleLoopTask;
class MatlabNet;
class VisionNet;

extern IoHardware* HW;
extern SampleLoopTask* SampleLoop;
extern MatlabNet* MNET;
extern VisionNet* VNET;
