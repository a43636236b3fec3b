// The program's one object of each active class, created once by start-up with
// its Controller, published here by Controller::Assemble.
#pragma once

class IoHardware;
class SampleLoopTask;
class MatlabNet;
class VisionNet;

extern IoHardware* HW;
extern SampleLoopTask* SampleLoop;
extern MatlabNet* MNET;
extern VisionNet* VNET;
