// The program's start-up and shutdown, in their fixed orders.
#pragma once

class ExternalInterrupt;

// What StartUp makes besides the controller: the external-interrupt handler,
// and the loop's rate in force (Hz) as the tick gives it.
extern ExternalInterrupt* ExtInt;
extern double ActualSampleRate;

// Builds the system on the calling (main) thread once I/O privilege is held:
// the two network links (constructed only), the I/O facade with twenty input
// scans, the external-interrupt handler and its board interrupt, the sample
// loop at 800 Hz (its signals bound to both links by the assembly, before
// they start), the two links at priority 14, and the motor disabled. Publishes every object
// through its global pointer. Once the boards are set up, every end of the
// process through exit() or a failure of the framework writes 0 V to
// MOTOR_CMD and drops MOTOR_ENABLE on the boards. Examines no result: the Init operations that can
// fail fatally end the process themselves, and a link that cannot listen
// reports that and leaves the program running without it.
void StartUp();

// Reads which hosts the links accept, for StartUp: HALVIK_VISION_PEER for the
// vision link (port 3490), HALVIK_STREAM_PEERS for the stream (port 3100),
// each a list of IPv4 addresses or networks separated by commas. Unset or
// empty: the vision link accepts the loopback network in the simulated build
// and any host in the lab build, and then says so once on standard error; the
// stream accepts any host. An invalid setting ends the program with one line
// on standard error and status 2. Without this call StartUp lets any host
// connect to both.
void ReadLinkPeers(bool labBuild);

// Reads the flight recorder's settings, for StartUp: HALVIK_BLACKBOX names its
// file (default halvik.blackbox in the working directory; "off": no
// recorder), HALVIK_BLACKBOX_SECONDS the seconds of cycles it keeps (default
// 10), a plain decimal number as the rig's settings take it (no blank, no
// hexadecimal). An invalid number ends the program with one line on standard
// error and status 2. Without this call StartUp records nothing.
void ReadRecorderSettings();

// Reads the balance law, for StartUp: HALVIK_LAW (control/BalanceLaw.h:
// standard, poles=P, gains=K3,K2,K1,K0 or lib=PATH[,NAME=VALUE]...); unset or
// empty: standard. A library is loaded and checked here. An invalid law ends
// the program with one line on standard error and status 2; a law other than
// the standard one is named on standard output with what it reads. Without
// this call StartUp runs the standard law.
void ReadLawSetting();

// Leaves the motor safe: the loop (where it exists) writes 0 V from its next
// cycle on, then the facade's stop: 0 V to MOTOR_CMD and MOTOR_ENABLE low on
// the boards, motorOn 0, and nothing can drive the motor again. The first step
// of the shutdown, and run again at exit by every end of the process.
void StopMotorForShutdown();
// StopMotorForShutdown, then 10 ms for the loop's next write. The loop keeps
// running until the process ends.
void Shutdown();

// The shutdown of a quit or a signal, which ends the process with `status`:
// the motor made safe (StopMotorForShutdown), then 10 ms for the loop's next
// write, then exit(). An end claimed first (a fatal stop, another signal, a
// quit) keeps it: this then stops the motor and waits for that one.
// `signo`: the signal that asked for it (the end record names it), or 0.
[[noreturn]] void ShutdownAndEnd(int status, int signo = 0);
// The shutdown after the console's quit, on the main thread: status 0.
[[noreturn]] void ShutdownAfterQuit();
