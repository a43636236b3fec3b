// The operator console under arbitrary standard input.
//
// Each input is what the operator types. It goes whole to ui() through the
// console's input stream: banner, menu, commands and their questions, until a
// line starting with 'q' or the end of the input. Whatever follows the 'q'
// line then answers the five prompts directly, in turn, with a line buffer
// that is a heap block of exactly 128 characters, so that a write past it is
// an AddressSanitizer report (ui()'s own buffer is on the stack, between
// AddressSanitizer's red zones).
//
// Checked besides crashes and hangs (libFuzzer's -timeout):
//   - after ui(): the gains within 0..10000, the current value within
//     -0.1..0.1, cameraOn and motorOn each 0 or 1, and MOTOR_ENABLE on the bus
//     as motorOn says;
//   - QueryString and QueryAnyChar read exactly one line: the stream stands
//     just past that line's end, and the buffer holds its first 127
//     characters (without the line end) and a terminator;
//   - QueryReal, QueryInt and QueryChar give their default or an answer within
//     their range or set; the buffer holds a terminator after every prompt;
//   - at the end of the input every prompt gives its default (QueryAnyChar
//     'q') with an empty buffer, never the answer of an earlier line.
//
// Stand-ins, so that each input stays fast:
//   - The controller is assembled on the harness bus; the sample loop and
//     the links are not started.
//   - "a" sleeps a second after its reading: the harness is linked with
//     -Wl,--wrap for platform::sleep, which it answers at once.
//   - "t" waits until the loop has taken rate x duration timing samples. A
//     stand-in thread takes them as the loop's cycle does, one TimingProcess
//     per sample, as fast as it can; the stand-in loop's rate is 8 Hz, so that
//     the longest test the console accepts (10000 s) is 80000 samples.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "console/userInterface.h"
#include "control/Controller.h"
#include "control/Globals.h"
#include "control/SampleLoopTask.h"
#include "framework/platform/Platform.h"
#include "io/IoHardware.h"
#include "tests/fuzz/FuzzBus.h"

namespace {

using halvik::fuzz::FuzzBus;

constexpr double kStandInRate = 8.0;  // Hz

FuzzBus* bus = nullptr;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "console: %s\n", what);
    std::abort();
}

// The stand-in for the loop's thread during a timing test.
void TakeTimingSamples() {
    bool longer = false;
    for (;;) {
        if (!SampleLoop->timingOn.load(std::memory_order_acquire)) {
            const timespec idle{0, 50000};
            nanosleep(&idle, nullptr);
            continue;
        }
        // Periods around the stand-in's nominal 125 ms, one slightly late.
        SampleLoop->period = longer ? 0.126 : 0.125;
        longer = !longer;
        SampleLoop->TimingProcess();
    }
}

// The line of `data` that starts at `from`: its length without the line end,
// and where the next line starts.
struct Line {
    std::size_t length;
    std::size_t next;
};

Line LineAt(const std::vector<char>& data, std::size_t from) {
    std::size_t end = from;
    while (end < data.size() && data[end] != '\n') ++end;
    return {end - from, end < data.size() ? end + 1 : end};
}

void CheckTerminated(const char* buffer) {
    if (std::memchr(buffer, '\0', kLineBufferSize) == nullptr) Fail("no terminator within the line buffer");
}

// What a prompt that reads exactly one line must leave: the stream past the
// line, the line's first 127 characters and a terminator in the buffer.
// Returns the line's first character as stored (the terminator if empty).
char CheckOneLine(const std::vector<char>& data, std::size_t from, std::FILE* in, const char* buffer) {
    const Line line = LineAt(data, from);
    if (static_cast<std::size_t>(std::ftell(in)) != line.next) Fail("a prompt did not read exactly one line");
    const std::size_t kept = line.length < kLineBufferSize - 1 ? line.length : kLineBufferSize - 1;
    if (std::memcmp(buffer, data.data() + from, kept) != 0) Fail("the buffer does not hold the line read");
    if (buffer[kept] != '\0') Fail("the line read is not terminated where it ends");
    return buffer[0];
}

// The rest of the input answers each prompt in turn.
void AnswerPromptsDirectly(const std::vector<char>& data, std::FILE* in) {
    auto buffer = std::make_unique<char[]>(kLineBufferSize);
    std::memset(buffer.get(), 'x', kLineBufferSize);
    char* b = buffer.get();
    for (int turn = 0; static_cast<std::size_t>(std::ftell(in)) < data.size(); ++turn) {
        const auto from = static_cast<std::size_t>(std::ftell(in));
        switch (turn % 5) {
        case 0: {
            const int result = QueryString("Name", b);
            const char first = CheckOneLine(data, from, in, b);
            if (result != (first != '\0' ? 1 : -1)) Fail("QueryString's result does not match its line");
            break;
        }
        case 1: {
            const char c = QueryAnyChar("Halvik", 'h', b);
            const char first = CheckOneLine(data, from, in, b);
            if (c != (first != '\0' ? first : 'h')) Fail("QueryAnyChar's answer is not its line's first character");
            break;
        }
        case 2: {
            // A default outside the range is still what an empty line gives.
            const double v = QueryReal("Value iCmd", -0.1, 0.1, 5.0, b);
            if (v != 5.0 && !(v >= -0.1 && v <= 0.1)) Fail("QueryReal gave a value outside its range");
            break;
        }
        case 3: {
            const int v = QueryInt("Analog Channel", 0, 15, 3, b);
            if (v < 0 || v > 15) Fail("QueryInt gave a value outside its range");
            break;
        }
        case 4: {
            const char c = QueryChar("Answer", "yn", 'y', b);
            if (c != 'y' && c != 'n') Fail("QueryChar gave a character outside its set");
            break;
        }
        }
        CheckTerminated(b);
    }

    // At the end of the input nothing of an earlier line comes back.
    if (QueryAnyChar("Halvik", 'h', b) != 'q' || b[0] != '\0') Fail("QueryAnyChar at the end of the input");
    if (QueryString("Name", b) != -1 || b[0] != '\0') Fail("QueryString at the end of the input");
    if (QueryReal("Value Kp", 0.0, 10000.0, 350.0, b) != 350.0) Fail("QueryReal at the end of the input");
    if (QueryInt("Analog Channel", 0, 15, 7, b) != 7) Fail("QueryInt at the end of the input");
    if (QueryChar("Answer", "yn", 'n', b) != 'n') Fail("QueryChar at the end of the input");
}

void CheckConsoleEffects() {
    const SampleLoopTask& loop = *SampleLoop;
    if (!(loop.Kp >= 0.0 && loop.Kp <= 10000.0) || !(loop.Kd >= 0.0 && loop.Kd <= 10000.0) ||
        !(loop.Ki >= 0.0 && loop.Ki <= 10000.0))
        Fail("a gain outside 0..10000");
    if (!(loop.iCmdInput >= -0.1 && loop.iCmdInput <= 0.1)) Fail("the current value outside -0.1..0.1");
    const int camera = loop.cameraOn.load();
    const int motor = HW->motorOn.load();
    if ((camera != 0 && camera != 1) || (motor != 0 && motor != 1)) Fail("a flag neither 0 nor 1");
    // Before the input MOTOR_ENABLE was written low and the record forgotten;
    // only "m" writes it since.
    const int enableByte = bus->LastWrite(halvik::fuzz::kMotorBitsPort);
    const int enable = enableByte == -1 ? 0 : (enableByte & halvik::fuzz::kMotorEnableMask);
    if (enable != motor) Fail("MOTOR_ENABLE on the bus differs from motorOn");
}

}  // namespace

// platform::sleep, as "a" calls it after each reading: answered at once.
extern "C" unsigned __wrap__ZN8platform5sleepEj(unsigned) { return 0; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    bus = new FuzzBus;
    platform::InstallPortBus(bus);
    // Never deleted: the stand-in thread uses the loop until the process ends.
    auto* controller = new Controller;
    controller->Assemble();
    controller->loop.sampleRate = kStandInRate;
    std::thread(TakeTimingSamples).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The console as the program starts it: defaults, camera off, motor off.
    SampleLoop->SetDefaults();
    SampleLoop->cameraOn = 0;
    HW->SwitchMotor(false);
    bus->Forget();

    std::vector<char> typed(data, data + size);
    std::FILE* in = size == 0 ? std::fopen("/dev/null", "r") : fmemopen(typed.data(), typed.size(), "r");
    if (in == nullptr) Fail("cannot open the input stream");
    SetConsoleInput(in);

    ui();
    CheckConsoleEffects();
    if (size > 0) AnswerPromptsDirectly(typed, in);

    SetConsoleInput(nullptr);
    std::fclose(in);
    return 0;
}
