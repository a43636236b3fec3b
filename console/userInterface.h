// The operator console: the questions it asks, its menu and its command loop.
//
// Runs on the program's main thread, below the sample loop's priority, and
// blocks on its input between answers. It reaches the rest of the system only
// through SampleLoop and HW, and takes no lock of its own.
#pragma once

#include <cstdio>

// Every question prints its text and the value an empty answer gives, then
// reads one line into the caller's 128-character buffer (at most 127
// characters are kept; the rest of a longer line is read and discarded). At the
// end of the input (or an input error) the buffer is left empty and each
// question gives its default - QueryAnyChar gives 'q' - so that the console
// leaves through the normal shutdown.
constexpr int kLineBufferSize = 128;

// A number in [minimum, maximum], or `defaultValue` for an empty line. Asks
// again after a line with no number or a number out of range.
double QueryReal(const char* prompt, double minimum, double maximum, double defaultValue, char* buffer);
int QueryInt(const char* prompt, int minimum, int maximum, int defaultValue, char* buffer);
// The first character of the line if it is one of `allowed`, else asks again.
char QueryChar(const char* prompt, const char* allowed, char defaultValue, char* buffer);
// 1 if a non-empty line was read, -1 if the line was empty; the line stays in
// the buffer.
int QueryString(const char* prompt, char* buffer);
// The first character of the line, whatever it is; the default for an empty line.
char QueryAnyChar(const char* prompt, char defaultValue, char* buffer);

// The banner, the menu and the command loop; returns when the operator enters
// a line starting with 'q'.
void ui();
// The menu, with the camera and motor lines as they are now.
void MainMenu();
// One command; `buffer` is the console's line buffer, used for its questions.
void MainProcessCommand(char command, char* buffer);

// The stream the console reads its lines from: standard input unless set.
void SetConsoleInput(std::FILE* input);
