// One controller put together: the I/O facade and its boards, the two
// network links, the sample loop with its signals bound to both links, and
// the flight recorder beside the loop. Start-up, the lock-step loop, the
// replay of a box, the tests and the benchmarks all build it here, so that
// each runs the same controller.
#pragma once

#include <string>

#include "control/FlightRecorder.h"
#include "control/SampleLoopTask.h"
#include "io/IoHardware.h"
#include "net/MatlabNet.h"
#include "net/VisionNet.h"

class Controller {
public:
    Controller() = default;
    // Takes its pieces out of the global pointers where they are still
    // published; the boards stay as they are.
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Publishes the pieces through the global pointers (HW, MNET, VNET,
    // SampleLoop), sets up the boards on the installed port bus (fatal
    // errors end the process, as the facade's do), gives the loop its
    // defaults and binds its signals: aCmd, genMomentum, pos and phi to the
    // stream, the vision frame and the camera flag to the vision link.
    // Starts no thread: the loop is ready for its first Cycle.
    void Assemble();

    // Makes the flight recorder's file (FlightRecorder::Open, at the loop's
    // nominal rate) and arms the recorder on the loop. False with one line in
    // `*error` when the file may not be taken or cannot be made; the
    // controller then runs without it. `copier`: as FlightRecorder::Open.
    bool Record(const std::string& path, double seconds, const std::string& settings, std::string* error,
                bool copier = true);

    IoHardware hw;
    MatlabNet mnet;
    VisionNet vnet;
    SampleLoopTask loop;
    FlightRecorder recorder;
};
