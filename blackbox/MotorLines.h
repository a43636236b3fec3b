// The last writes a box holds of the motor's two lines, whoever made them:
// the loop in its cycles, or another thread (the console's switch, the
// shutdown, a fatal stop, the exit handlers, the crash handler). Whether
// they left the motor safe: MOTOR_CMD at 0 V and MOTOR_ENABLE low.
#pragma once

#include <cstdint>
#include <string>

#include "blackbox/BoxReader.h"

namespace blackbox {

struct LineWrite {
    bool found = false;
    bool byLoop = false;       // in a cycle of the loop
    bool byCrash = false;      // by a crash handler
    std::string thread;        // the other thread's name
    std::int32_t tid = 0;      // the other thread's id
    std::uint64_t tick = 0;    // the loop's cycle it fell in (or after), 0 before the first held
    std::uint8_t value = 0;    // MOTOR_ENABLE: the port's byte
    int code = 0;              // MOTOR_CMD: the analog board's code
};

struct MotorLines {
    LineWrite enable;   // the last write of MOTOR_ENABLE's port
    LineWrite command;  // the last whole write of MOTOR_CMD (code and channel registers)
    bool Safe() const {
        return enable.found && (enable.value & kMotorEnableBit) == 0 && command.found && command.code == kZeroVoltsCode;
    }
};

MotorLines LastMotorWrites(const Box& box);

// "MOTOR_ENABLE low (0x02 to port 0x304) by console (thread 123) after tick 761",
// "MOTOR_CMD 0 V (code 2048) by the loop in tick 762", or that the box holds none.
std::string EnableText(const LineWrite& w);
std::string CommandText(const LineWrite& w);

// "motor left safe: ..." or "motor not left safe: " and the write that was not.
std::string MotorLeftText(const Box& box);

}  // namespace blackbox
