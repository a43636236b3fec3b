#include "console/userInterface.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "control/Globals.h"
#include "control/SampleLoopTask.h"
#include "framework/platform/Platform.h"
#include "io/IoHardware.h"

namespace {

std::FILE* consoleInput = nullptr;

// The channel of the last "a" command, offered as the next one's default.
int lastAnalogChannel = 0;

std::FILE* Input() { return consoleInput != nullptr ? consoleInput : stdin; }

// The question stays on the operator's line without a line end; it must be on
// the terminal (or pipe) before the read waits.
void Ask() { std::fflush(stdout); }

// Reads one line into `buffer` without its line end. Characters of a line
// beyond the 127th are read and dropped, so that they never count as a further
// answer. False at the end of the input or on an input error: the buffer is
// then empty, never the previous answer. The line is read a character at a
// time, so that a NUL byte in it (piped input can carry one) is stored like
// any other character - the answer's text then ends there - and never hides
// the line end after it, which would make the next line count as this one's
// rest.
bool ReadLine(char* buffer) {
    std::FILE* in = Input();
    int c = std::fgetc(in);
    if (c == EOF) {
        buffer[0] = '\0';
        return false;
    }
    std::size_t length = 0;
    for (; c != EOF && c != '\n'; c = std::fgetc(in)) {
        if (length < kLineBufferSize - 1) {
            buffer[length++] = static_cast<char>(c);
        }
    }
    buffer[length] = '\0';
    return true;
}

// Length of the decimal floating-point number at the start of `text` (sign,
// digits, optional point and fraction, optional exponent), as the "%lf" scan
// takes it; 0 when there is none. Words such as "nan" or "inf" and hex forms
// are no decimal number.
std::size_t DecimalRealLength(const char* text) {
    std::size_t i = 0;
    if (text[i] == '+' || text[i] == '-') {
        ++i;
    }
    std::size_t digits = 0;
    while (std::isdigit(static_cast<unsigned char>(text[i]))) {
        ++i;
        ++digits;
    }
    if (text[i] == '.') {
        ++i;
        while (std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) {
        return 0;
    }
    if (text[i] == 'e' || text[i] == 'E') {
        std::size_t j = i + 1;
        if (text[j] == '+' || text[j] == '-') {
            ++j;
        }
        if (std::isdigit(static_cast<unsigned char>(text[j]))) {
            while (std::isdigit(static_cast<unsigned char>(text[j]))) {
                ++j;
            }
            i = j;
        }
    }
    return i;
}

const char* SkipBlanks(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    return text;
}

// The number at the start of the line, the rest of the line ignored.
bool ParseReal(const char* line, double* value) {
    const char* text = SkipBlanks(line);
    const std::size_t length = DecimalRealLength(text);
    if (length == 0) {
        return false;
    }
    char number[kLineBufferSize];
    std::memcpy(number, text, length);
    number[length] = '\0';
    *value = std::strtod(number, nullptr);
    return true;
}

// The decimal integer at the start of the line, the rest ignored. A number
// beyond the range of long saturates, and so lies outside every int range.
bool ParseInt(const char* line, long* value) {
    const char* text = SkipBlanks(line);
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
        return false;
    }
    *value = std::strtol(text, nullptr, 10);
    return true;
}

}  // namespace

void SetConsoleInput(std::FILE* input) { consoleInput = input; }

double QueryReal(const char* prompt, double minimum, double maximum, double defaultValue, char* buffer) {
    for (;;) {
        std::printf("%s =? [%10.6f] ", prompt, defaultValue);
        Ask();
        if (!ReadLine(buffer) || buffer[0] == '\0') {
            return defaultValue;
        }
        double value = 0.0;
        if (!ParseReal(buffer, &value)) {
            std::printf("Bad floating point number.\n");
            continue;
        }
        if (value < minimum || value > maximum) {
            std::printf("Value must be between %f and %f.\n", minimum, maximum);
            continue;
        }
        return value;
    }
}

int QueryInt(const char* prompt, int minimum, int maximum, int defaultValue, char* buffer) {
    for (;;) {
        std::printf("%s =? [%d] ", prompt, defaultValue);
        Ask();
        if (!ReadLine(buffer) || buffer[0] == '\0') {
            return defaultValue;
        }
        long value = 0;
        if (!ParseInt(buffer, &value)) {
            std::printf("Bad integer.\n");
            continue;
        }
        if (value < minimum || value > maximum) {
            std::printf("Value must be between %d and %d.\n", minimum, maximum);
            continue;
        }
        return static_cast<int>(value);
    }
}

char QueryChar(const char* prompt, const char* allowed, char defaultValue, char* buffer) {
    for (;;) {
        std::printf("%s =? [%c] ", prompt, defaultValue);
        Ask();
        if (!ReadLine(buffer) || buffer[0] == '\0') {
            return defaultValue;
        }
        for (const char* a = allowed; *a != '\0'; ++a) {
            if (buffer[0] == *a) {
                return *a;
            }
        }
        std::printf("Value must be one of [%s].\n", allowed);
    }
}

int QueryString(const char* prompt, char* buffer) {
    std::printf("%s =? ", prompt);
    Ask();
    if (!ReadLine(buffer) || buffer[0] == '\0') {
        return -1;
    }
    return 1;
}

char QueryAnyChar(const char* prompt, char defaultValue, char* buffer) {
    std::printf("%s =? [%c] ", prompt, defaultValue);
    Ask();
    if (!ReadLine(buffer)) {
        return 'q';
    }
    return buffer[0] == '\0' ? defaultValue : buffer[0];
}

void MainMenu() {
    std::printf(" a - analog inputs.\n");
    std::printf(" g - signal gain.\n");
    std::printf(" o - sample loop overrun.\n");
    std::printf(" t - timing.\n");
    std::printf(" f - current [A] input.\n");
    if (SampleLoop->cameraOn == 0) {
        std::printf(" c - toggle camera on.\n");
    } else {
        std::printf(" c - toggle camera off.\n");
    }
    if (HW->motorOn == 0) {
        std::printf(" m - enable motor.\n");
    } else {
        std::printf(" m - disable motor.\n");
    }
    std::printf(" q - quit.\n");
    std::printf(" h - print menu.\n");
}

void MainProcessCommand(char command, char* buffer) {
    switch (command) {
    case 'a': {
        const int channel = QueryInt("Analog Channel", 0, 15, lastAnalogChannel, buffer);
        lastAnalogChannel = channel;
        const double volts = HW->ReadAnalogCh(static_cast<IoHardware::AnalogInputCh>(channel));
        std::printf("ch %d : %.4lf V\n", channel, volts);
        platform::sleep(1);
        break;
    }
    case 'c': {
        // The vision link may set the flag as well; the console stores the
        // whole new value once.
        const int now = SampleLoop->cameraOn == 0 ? 1 : 0;
        SampleLoop->cameraOn = now;
        std::fputs(now == 1 ? "camera is ON.\n" : "camera is OFF.\n", stdout);
        break;
    }
    case 'f':
        SampleLoop->iCmdInput = QueryReal("Value iCmd", -0.1, 0.1, SampleLoop->iCmdInput, buffer);
        break;
    case 'g':
        SampleLoop->Kp = QueryReal("Value Kp", 0.0, 10000.0, SampleLoop->Kp, buffer);
        SampleLoop->Kd = QueryReal("Value Kd", 0.0, 10000.0, SampleLoop->Kd, buffer);
        SampleLoop->Ki = QueryReal("Value Ki", 0.0, 10000.0, SampleLoop->Ki, buffer);
        break;
    case 'h':
        MainMenu();
        break;
    case 'm': {
        // The facade switches the line and the flag together. Once a stop has
        // begun (a fatal stop, a quit, a signal) it refuses, and the program
        // is ending: nothing more to do or say.
        const bool on = HW->motorOn == 0;
        if (HW->SwitchMotor(on)) std::fputs(on ? "motor is ON.\n" : "motor is OFF.\n", stdout);
        break;
    }
    case 'o':
        std::printf("SampleLoop Overrun = %d\n", static_cast<int>(SampleLoop->overrunCount));
        break;
    case 't':
        SampleLoop->TimingStart(QueryReal("Test duration [s]", 0.0, 10000.0, 10.0, buffer));
        break;
    default:
        std::printf("Bad command %c.  Try 'h'.\n", command);
        break;
    }
}

void ui() {
    char buffer[kLineBufferSize] = "";
    lastAnalogChannel = 0;
    std::printf("\n");
    std::printf("********************\n");
    std::printf("Halvik\t\t\t\t\n");
    std::printf("Ostrel\t\n");
    std::printf("********************\n");
    MainMenu();
    for (;;) {
        const char command = QueryAnyChar("Halvik", 'h', buffer);
        if (command == 'q') {
            return;
        }
        MainProcessCommand(command, buffer);
    }
}
