// The program's start-up and shutdown, in their fixed orders.
#pragma once

// Builds the system on the calling (main) thread once I/O privilege is held:
// the two network links (constructed only), the I/O facade with twenty input
// scans, the external-interrupt handler and its board interrupt, the sample
// loop at 800 Hz (which binds its signals to both links before they start),
// the two links at priority 14, and the motor disabled. Publishes every object
// through its global pointer. Once the boards are set up, every end of the
// process through exit() or a failure of the framework writes 0 V to
// MOTOR_CMD and drops MOTOR_ENABLE on the boards. Examines no result: the Init operations that can
// fail fatally end the process themselves, and a link that cannot listen
// reports that and leaves the program running without it.
void StartUp();

// Leaves the motor safe: the loop (where it exists) writes 0 V from its next
// cycle on, then the facade's stop: 0 V to MOTOR_CMD and MOTOR_ENABLE low on
// the boards, motorOn 0, and nothing can drive the motor again. The first step
// of the shutdown, and run again at exit by every end of the process.
void StopMotorForShutdown();
// StopMotorForShutdown, then 10 ms for the loop's next write. The loop keeps
// running until the process ends.
void Shutdown();

// The shutdown after the console's quit, on the main thread; ends the process
// with status 0. A signal's shutdown or a fatal stop that claimed the end
// first keeps it: this then waits for that one to end the process.
[[noreturn]] void ShutdownAfterQuit();

// SIGINT, SIGTERM, SIGHUP, SIGQUIT and every other signal that would end the
// process by default and can be waited for (Startup.cpp lists them) end the
// program through the same shutdown as a quit. BlockShutdownSignals blocks
// them for the calling thread and, by inheritance, for every thread created
// after it; call it on the main thread before any other thread exists.
// StartShutdownSignalThread starts the thread that waits for them (after
// StartUp, so that the objects it needs exist; a signal that came earlier
// stays pending until then), runs Shutdown and ends the process with status
// 128 + the signal's number - unless another end (a quit, a fatal stop) was
// claimed first, which then ends the process with its own status.
void BlockShutdownSignals();
void StartShutdownSignalThread();
