// The end of the process after a failure of the task framework.
//
// The framework's own threads carry the control loop; when one of them fails
// the loop stops with the motor possibly enabled and driven. The program
// registers a stop that sets the motor safe (0 V command, enable low) on the
// boards; every fatal path of the framework runs it before its report, which
// may wait on a blocked standard output.
#pragma once

// `stop` must write the boards directly (not through an image another thread
// flushes) and must not end the process itself. nullptr: no stop.
void SetFatalStop(void (*stop)());

// Claims the end of the process, runs the registered stop, prints the report
// (printf's `format` and arguments) and ends the process with exit status 1;
// if another end was claimed first, it stops the motor and waits for that one
// without a report.
[[noreturn]] void FatalExit(const char* format, ...) __attribute__((format(printf, 1, 2)));
