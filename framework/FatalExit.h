// The end of the process after a failure of the task framework.
//
// The framework's own threads carry the control loop; when one of them fails
// the loop stops with the motor possibly enabled and driven. The program
// registers a stop that sets the motor safe (0 V command, enable low) on the
// boards; every fatal path of the framework runs it after its report.
#pragma once

// `stop` must write the boards directly (not through an image another thread
// flushes) and must not end the process itself. nullptr: no stop.
void SetFatalStop(void (*stop)());

// Runs the registered stop, then ends the process with exit status 1 unless
// another end has been claimed first (then it waits for that one).
[[noreturn]] void FatalExit();
