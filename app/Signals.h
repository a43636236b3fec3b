// The program's signals: the crash signals stop the motor from their handler,
// the signals that would end the process end it through the shutdown, and the
// terminal's stop keys are ignored.
#pragma once

// SIGINT, SIGTERM, SIGHUP, SIGQUIT and every other signal that would end the
// process by default and can be waited for (Signals.cpp lists them) end the
// program through the same shutdown as a quit. BlockShutdownSignals blocks
// them for the calling thread and, by inheritance, for every thread created
// after it; call it on the main thread before any other thread exists.
// StartShutdownSignalThread starts the thread that waits for them (after
// StartUp, so that the objects it needs exist; a signal that came earlier
// stays pending until then), which ends the process through ShutdownAndEnd with
// status 128 + the signal's number - unless another end (a quit, a fatal stop) was
// claimed first, which then ends the process with its own status.
// `user1ToShutdown`: SIGUSR1 as well (the lab build; the simulated rig takes
// it as its interrupt pulse).
void BlockShutdownSignals(bool user1ToShutdown = false);
// Ctrl-Z (SIGTSTP) and the terminal's stops of a background process (SIGTTIN,
// SIGTTOU) would stop the whole process, loop and cut-outs included, with
// the amplifier driven: they are ignored. A read of the terminal from the
// background then fails, which the console takes as the end of its input.
void IgnoreStopKeys();
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP and SIGSYS: the motor is
// made safe on the boards from the signal handler, then the process ends as
// the signal would have. A crash of another thread meanwhile waits for that
// end, and so does an end under way (in its last exit handler). Call on the
// main thread before any other thread and before any exit handler is
// registered.
void InstallCrashHandlers();
void StartShutdownSignalThread();
