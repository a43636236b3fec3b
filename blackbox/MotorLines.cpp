#include "blackbox/MotorLines.h"

#include <cstdio>
#include <map>
#include <tuple>

namespace blackbox {

namespace {

// Where an access falls: the loop's access `index` (1, 2, ...) of cycle
// `cycle`, or another thread's record number `number` after `index` of the
// loop's accesses of that cycle.
struct Position {
    std::uint64_t cycle = 0;
    std::uint64_t index = 0;
    std::uint64_t number = 0;  // 0: the loop's own
    bool operator<(const Position& o) const {
        return std::tie(cycle, index, number) < std::tie(o.cycle, o.index, o.number);
    }
};

// One thread's way through the analog board's registers: the code bytes and
// the channel as last written, in the driver's order (low byte, channel, high
// nibble).
struct CommandWriter {
    int low = -1;
    int channel = -1;
};

struct Candidate {
    Position at;
    LineWrite write;
};

void Take(Candidate& best, const Position& at, const LineWrite& write) {
    if (!best.write.found || best.at < at) best = {at, write};
}

// One access of a thread's stream: a write of the enable's port, or of a
// register of the analog board.
void See(Candidate& enable, Candidate& command, CommandWriter& writer, const Position& at, const LineWrite& who,
         std::uint16_t port, std::uint8_t value) {
    LineWrite w = who;
    w.found = true;
    if (port == kMotorEnablePort) {
        w.value = value;
        Take(enable, at, w);
    } else if (port == kAnalogOutCodeLow) {
        writer.low = value;
    } else if (port == kAnalogOutChannel) {
        writer.channel = value;
    } else if (port == kAnalogOutCodeHigh) {
        if (writer.channel == kMotorCmdChannel && writer.low >= 0) {
            w.code = (value & 0x0F) << 8 | writer.low;
            Take(command, at, w);
        }
        writer.low = -1;
        writer.channel = -1;
    }
}

std::string Where(const LineWrite& w) {
    char text[160];
    if (w.byLoop) {
        std::snprintf(text, sizeof text, "by the loop in tick %llu", static_cast<unsigned long long>(w.tick));
    } else {
        std::snprintf(text, sizeof text, "by %s%s (thread %d) %s", w.byCrash ? "the crash handler on " : "",
                      w.thread.empty() ? "a thread" : w.thread.c_str(), w.tid,
                      w.tick == 0 ? "before the cycles held" : ("after tick " + std::to_string(w.tick)).c_str());
    }
    return text;
}

}  // namespace

MotorLines LastMotorWrites(const Box& box) {
    Candidate enable;
    Candidate command;
    std::map<std::uint64_t, std::uint64_t> tickOf;  // cycle's sequence number -> tick
    CommandWriter loop;
    for (const Cycle& c : box.cycles) {
        tickOf[c.begin] = c.tick;
        LineWrite who;
        who.byLoop = true;
        who.tick = c.tick;
        std::uint64_t index = 0;
        for (std::uint32_t i = 0; i < c.accessCount && i < kMaxAccesses; ++i) {
            const Access& a = c.accesses[i];
            index += a.count;
            if (a.write != 0) See(enable, command, loop, {c.begin, index, 0}, who, a.port, a.value);
        }
    }
    std::map<std::int32_t, CommandWriter> writers;
    for (const Other& o : box.others) {
        if ((o.flags & kOtherWrite) == 0) continue;
        LineWrite who;
        who.byCrash = (o.flags & kOtherCrash) != 0;
        who.thread = o.thread;
        who.tid = o.tid;
        // The cycle it fell in, or the last one held before it.
        auto at = tickOf.upper_bound(o.cycle);
        who.tick = at == tickOf.begin() ? 0 : std::prev(at)->second;
        See(enable, command, writers[o.tid], {o.cycle, o.after, o.begin}, who, o.port, o.value);
    }
    return {enable.write, command.write};
}

std::string EnableText(const LineWrite& w) {
    if (!w.found) return "MOTOR_ENABLE: no write in the box";
    char text[96];
    std::snprintf(text, sizeof text, "MOTOR_ENABLE %s (0x%02x to port 0x%03x) ",
                  (w.value & kMotorEnableBit) != 0 ? "high" : "low", w.value, kMotorEnablePort);
    return text + Where(w);
}

std::string CommandText(const LineWrite& w) {
    if (!w.found) return "MOTOR_CMD: no write in the box";
    char text[96];
    std::snprintf(text, sizeof text, "MOTOR_CMD %.4g V (code %d) ",
                  static_cast<double>(w.code - kZeroVoltsCode) * 10.0 / 2048.0, w.code);
    return text + Where(w);
}

std::string MotorLeftText(const Box& box) {
    const MotorLines lines = LastMotorWrites(box);
    if (lines.Safe()) return "motor left safe: " + CommandText(lines.command) + "; " + EnableText(lines.enable);
    std::string text = "motor not left safe:";
    if (!lines.command.found || lines.command.code != kZeroVoltsCode) text += " " + CommandText(lines.command) + ";";
    if (!lines.enable.found || (lines.enable.value & kMotorEnableBit) != 0)
        text += " " + EnableText(lines.enable) + ";";
    text.pop_back();
    return text;
}

}  // namespace blackbox
