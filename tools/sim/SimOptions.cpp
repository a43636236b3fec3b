#include "tools/sim/SimOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include <sys/stat.h>

namespace halvik::simtool {

const char* const kSimHelp =
    "usage: halvik-sim [options]\n"
    "Runs the controller's own cycle against the simulated rig in lock-step: one\n"
    "1.25 ms period of rig time per cycle, no real-time thread, faster than real\n"
    "time. The camera is on from the start; the object is held at its initial\n"
    "angle for 0.5 s and let go as the motor is enabled. The same options give\n"
    "the same run, bit for bit. Prints one summary line (or a sweep's table).\n"
    "\n"
    "  --seconds S        run S seconds after the motor is enabled (10)\n"
    "  --phi0 RAD         the object's initial angle (0.01)\n"
    "  --noise-mm MM      the camera's noise on each marker, standard deviation (0.1)\n"
    "  --seed N           seed of the noise and of the timing faults (1)\n"
    "  --latency-us US    the vision computer's answer after the sync pulse (150)\n"
    "  --camera-delay N   each frame shows the object N frames ago (0)\n"
    "  --skip-ticks P     the loop misses each tick with probability P, 0 to 1 (0)\n"
    "  --jitter-us US     each tick comes late by up to US, uniform (0)\n"
    "  --trace FILE       the rig's trace as CSV: time,theta,theta_dot,phi,\n"
    "                     phi_dot,current,motor_enable,motor_volts\n"
    "  --svg FILE         a plot of theta, phi and the current; with --sweep, of\n"
    "                     the outcomes\n"
    "  --sweep NAME=A:B:STEP\n"
    "                     one run per value of phi0, noise-mm, latency-us or seed\n"
    "                     from A to B; prints a table, the reach (for phi0 the\n"
    "                     largest angle on each side that it still balances) and\n"
    "                     the aggregate: runs, how many balanced, percentiles of\n"
    "                     the settling time and of the error after settling\n"
    "  --jobs N           runs of a sweep at once (one per CPU)\n"
    "  --list             with --sweep: one command line per run, instead of\n"
    "                     running them; each prints its row\n"
    "  --row NAME         one machine-readable row instead of the summary, for a\n"
    "                     sweep over NAME\n"
    "  --table ROWS...    the table and aggregate of a sweep from its rows\n"
    "                     (files, - for standard input), in any order\n"
    "  --box FILE         a flight recorder's box of the whole run, as halvik\n"
    "                     keeps one (see halvik-blackbox)\n"
    "  --replay FILE      instead of a run: replays the box FILE, the controller's\n"
    "                     cycle on the recorded inputs, and compares every\n"
    "                     cycle's outputs and state with the recorded ones\n"
    "  --from S, --to S   with --replay: only the cycles from S to S seconds after\n"
    "                     the loop's first tick\n"
    "  --help             this text\n"
    "\n"
    "Summary: how the run ended (with the controller's message if it stopped\n"
    "itself; \"fell\" when the object left the hand while the loop, missing\n"
    "its ticks, ran on), the settling time of the hand to 1 % of its move and\n"
    "to 10 mrad, the hand's largest and RMS error after settling, the peak\n"
    "current and the peak hand rate. Exit status: 0 when it balanced to the\n"
    "end (a sweep: when every run took place), 1 when it did not or a run\n"
    "failed, 2 for bad options or a --box FILE the recorder may not take (a\n"
    "device node, a FIFO, a directory, a link, a file that is no box, a box a\n"
    "running controller holds).\n"
    "\n"
    "Replay: prints \"identical\" with the number of cycles, or the first\n"
    "divergence (tick, what differed, the recorded and the replayed value).\n"
    "Exit status: 0 identical, 1 diverged, 2 a file that is no whole box, or a\n"
    "box the replay cannot run.\n";

namespace {

bool ParseDouble(const std::string& text, double lo, double hi, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || errno != 0 || !std::isfinite(v) || v < lo || v > hi) return false;
    *value = v;
    return true;
}

bool ParseWhole(const std::string& text, std::uint64_t hi, std::uint64_t* value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || v > hi) return false;
    *value = v;
    return true;
}

// Whether two names name one file: the same text, or the same file on disk.
bool SameFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat sa{};
    struct stat sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// What the options say together; "" when they agree. `check(option, text)`
// takes a value as the option would: "" when it would, else what it expects.
std::string CheckTogether(const SimOptions& o,
                          const std::function<std::string(const std::string&, const std::string&)>& check) {
    const std::string& trace = o.scenario.tracePath;
    if (!trace.empty() && !o.svgPath.empty() && SameFile(trace, o.svgPath))
        return "--trace and --svg name the same file " + o.svgPath;
    if (o.sweep && !trace.empty()) return "--trace keeps the trace of one run: not with --sweep";
    if (o.list && !o.sweep) return "--list lists the runs of a --sweep";
    if (o.table && o.sweep) return "--table merges the rows of a sweep's runs: not with --sweep";
    if (o.table && o.rowFiles.empty()) return "--table needs the files of the rows";
    if (!o.row.empty() && (o.sweep || o.table)) return "--row sums up one run: not with --sweep or --table";
    if (!o.sweep) return "";
    // Every value of a sweep is taken as the single-run option takes it.
    const std::string name = lockstep::SweepSettingName(o.sweepSpec.setting);
    for (double value : lockstep::SweepValues(o.sweepSpec)) {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", value);
        const std::string why = check("--" + name, text);
        if (!why.empty()) return "--sweep " + name + ": the value " + text + ": " + why;
    }
    return "";
}

}  // namespace

SimOptionsResult ParseSimOptions(int argc, const char* const* argv) {
    SimOptionsResult result;
    SimOptions& o = result.options;
    lockstep::Scenario& s = o.scenario;
    // Each option with a value: what it expects, and how it takes the text.
    struct Option {
        const char* expects;
        std::function<bool(const std::string&)> take;
    };
    const std::map<std::string, Option> options = {
        {"--seconds", {"a number of seconds above 0, at most 86400",
                       [&](const std::string& t) { return ParseDouble(t, 1e-9, 86400.0, &s.seconds); }}},
        {"--phi0", {"an angle in rad from -1 to 1", [&](const std::string& t) { return ParseDouble(t, -1.0, 1.0, &s.phi0); }}},
        {"--noise-mm", {"a number of mm from 0 to 100",
                        [&](const std::string& t) { return ParseDouble(t, 0.0, 100.0, &s.noiseMm); }}},
        {"--seed", {"a whole number from 0 to 4294967295", [&](const std::string& t) {
             std::uint64_t v;
             if (!ParseWhole(t, 4294967295u, &v)) return false;
             s.seed = static_cast<std::uint32_t>(v);
             return true;
         }}},
        {"--latency-us", {"a whole number of us from 0 to 100000",
                          [&](const std::string& t) { return ParseWhole(t, 100000, &s.latencyUs); }}},
        {"--camera-delay", {"a whole number of frames from 0 to 64", [&](const std::string& t) {
             std::uint64_t v;
             if (!ParseWhole(t, 64, &v)) return false;
             s.cameraDelayFrames = static_cast<int>(v);
             return true;
         }}},
        {"--skip-ticks", {"a probability from 0 to 1",
                          [&](const std::string& t) { return ParseDouble(t, 0.0, 1.0, &s.skipRate); }}},
        {"--jitter-us", {"a whole number of us from 0 to 1250",
                         [&](const std::string& t) { return ParseWhole(t, 1250, &s.jitterUs); }}},
        {"--trace", {"a file name", [&](const std::string& t) {
             s.tracePath = t;
             return !t.empty();
         }}},
        {"--svg", {"a file name", [&](const std::string& t) {
             o.svgPath = t;
             return !t.empty();
         }}},
        {"--box", {"a file name", [&](const std::string& t) {
             s.boxPath = t;
             return !t.empty();
         }}},
        {"--replay", {"a file name", [&](const std::string& t) {
             o.replayPath = t;
             return !t.empty();
         }}},
        {"--from", {"a number of seconds from 0 to 86400",
                    [&](const std::string& t) { return ParseDouble(t, 0.0, 86400.0, &o.replayRange.from); }}},
        {"--to", {"a number of seconds from 0 to 86400",
                  [&](const std::string& t) { return ParseDouble(t, 0.0, 86400.0, &o.replayRange.to); }}},
        {"--sweep", {"", [&](const std::string&) { return true; }}},
        {"--jobs", {"a whole number of runs from 1 to 1024", [&](const std::string& t) {
             std::uint64_t v;
             if (!ParseWhole(t, 1024, &v) || v == 0) return false;
             o.jobs = static_cast<int>(v);
             return true;
         }}},
        {"--row", {"phi0, noise-mm, latency-us or seed", [&](const std::string& t) {
             lockstep::SweepSpec spec;
             o.row = t;
             return lockstep::ParseSweep(t + "=0:0:1", &spec).empty();
         }}},
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            continue;
        }
        if (arg == "--list") {
            o.list = true;
            continue;
        }
        if (arg == "--table") {
            o.table = true;
            continue;
        }
        if (o.table && arg.rfind("--", 0) != 0) {
            o.rowFiles.push_back(arg);
            continue;
        }
        std::string value;
        bool inline_value = false;
        const std::size_t equals = arg.find('=');
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            inline_value = true;
        }
        const auto found = options.find(arg);
        if (found == options.end()) {
            result.error = "unknown option " + arg + " (see --help)";
            return result;
        }
        if (!inline_value) {
            if (i + 1 >= argc) {
                result.error = arg + " needs a value";
                return result;
            }
            value = argv[++i];
        }
        if (arg == "--sweep") {
            const std::string why = lockstep::ParseSweep(value, &o.sweepSpec);
            if (!why.empty()) {
                result.error = "--sweep " + value + ": " + why;
                return result;
            }
            o.sweep = true;
        } else if (!found->second.take(value)) {
            result.error = arg + " " + value + ": expected " + found->second.expects;
            return result;
        }
    }
    result.error = CheckTogether(o, [&](const std::string& option, const std::string& value) -> std::string {
        const lockstep::Scenario saved = s;
        const auto found = options.find(option);
        const bool taken = found->second.take(value);
        s = saved;
        return taken ? std::string() : std::string("expected ") + found->second.expects;
    });
    if (result.error.empty()) {
        const bool ranged = std::isfinite(o.replayRange.from) || std::isfinite(o.replayRange.to);
        if (ranged && o.replayPath.empty()) {
            result.error = "--from and --to go with --replay";
        } else if (o.replayRange.from > o.replayRange.to) {
            result.error = "--from comes after --to";
        }
    }
    return result;
}

}  // namespace halvik::simtool
