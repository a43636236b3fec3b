/*
 * Parses halvik-sim's command line into SimOptions and checks that the options fit together.
 * Options builds a table from each option name to a lambda that writes into the SimOptions being
 * filled, along with the modes that use it. ParseText walks argv once and hands each value to its
 * lambda. It then derives the mode from what was set and runs CheckTogether, which refuses options
 * the mode ignores, clashing files and sweep values. CheckSettingValue reuses the same table on a
 * scratch SimOptions, so a sweep's values are judged exactly as the single-run option judges them.
 * ParseSimOptions makes the error one printable line.
 */
#include "tools/sim/SimOptions.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "control/BalanceLaw.h"
#include "tools/sim/SimFiles.h"

namespace halvik::simtool {

// Printed for --help. The modes and refusals it describes are made by the mode sets in Options and
// by the checks in CheckTogether and ParseText.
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
    "  --timing-from FILE each tick comes as late as a release drawn from those\n"
    "                     a real run's box recorded, or halvik-check measured\n"
    "                     and saved (--save-timing), by the seed; not with\n"
    "                     --jitter-us: what that machine's timing does\n"
    "  --timing-in-order  with --timing-from: the file's ticks in their order,\n"
    "                     from one the seed picks, instead of drawn one by one\n"
    "                     (a stall's run of late ticks stays together)\n"
    "  --timing-replay    with --timing-from: the ticks in their order from the\n"
    "                     box's first cycle after m (a timing file's first\n"
    "                     tick) at the run's m, for every seed: the timing that\n"
    "                     run lived, replayed\n"
    "  --law LAW          the balance law: standard (the default), poles=P (the\n"
    "                     coefficients of (s+P)^4; poles=6 is standard),\n"
    "                     gains=K3,K2,K1,K0, or lib=PATH[,NAME=VALUE]... (a\n"
    "                     shared library built against include/halvik_law.h)\n"
    "  --trace FILE       the rig's trace as CSV: time,theta,theta_dot,phi,\n"
    "                     phi_dot,current,motor_enable,motor_volts (one run);\n"
    "                     a name ending in .mat: the same columns as a MAT file,\n"
    "                     with a struct `run` of the settings and the summary\n"
    "  --svg FILE         a plot of theta, phi and the current; with --sweep or\n"
    "                     --table, of the outcomes\n"
    "  --sweep NAME=A:B:STEP\n"
    "                     one run per value of phi0, noise-mm, latency-us, seed\n"
    "                     or poles (the law poles=P; first of two sweeps only)\n"
    "                     from A to B, each step advancing the value (the option\n"
    "                     itself is not given); prints a table, the reach (for\n"
    "                     phi0 the largest angle on each side that it still\n"
    "                     balances) and the aggregate: runs, how many balanced,\n"
    "                     percentiles of the settling time and of the error\n"
    "                     after settling\n"
    "  --sweep NAME=A:B:STEP --sweep NAME2=C:D:STEP2\n"
    "                     crossed: a run for every value of NAME with every\n"
    "                     value of NAME2 (two settings, at most 100000 runs);\n"
    "                     prints a row per run, then a line per value of NAME\n"
    "                     over its runs: how many balanced, the catch region\n"
    "                     along NAME2 (for phi0 the angles on each side of the\n"
    "                     one nearest 0 that it balances from without a gap;\n"
    "                     for noise-mm or latency-us how far up it still\n"
    "                     balances; none for seeds), the median and 90th\n"
    "                     percentile of the settling time to 1 % and of the\n"
    "                     error after settling\n"
    "  --chart FILE       with a crossed --sweep or its --table: those figures\n"
    "                     against the value of NAME, as SVG\n"
    "  --jobs N           runs of a sweep at once (one per CPU)\n"
    "  --list             with --sweep: one command line per run, instead of\n"
    "                     running them; each prints its row\n"
    "  --row NAME         one machine-readable row instead of the summary, for a\n"
    "                     sweep over NAME (NAME,NAME2: for a crossed sweep)\n"
    "  --table ROWS...    the table and aggregate of a sweep from its rows\n"
    "                     (files, - for standard input), in any order: one row\n"
    "                     per value, each value one that its option takes;\n"
    "                     lines may end in CR LF, blank lines may end a file\n"
    "  --box FILE         a flight recorder's box of the whole run, as halvik\n"
    "                     keeps one (see halvik-blackbox; one run)\n"
    "  --replay FILE      instead of a run: replays the box FILE, the controller's\n"
    "                     cycle on the recorded inputs, and compares every\n"
    "                     cycle's outputs and state with the recorded ones\n"
    "  --law-library FILE with --replay: the shared library of the box's law,\n"
    "                     which the replay may load (a box names its law; one\n"
    "                     from a library is loaded only when named here)\n"
    "  --replay FILE --law LAW\n"
    "                     instead of a run: the law LAW on the inputs the box\n"
    "                     FILE recorded, its commands not fed back (each cycle\n"
    "                     takes the recorded pose, encoder, period, operator's\n"
    "                     values and the trajectory's previous step); reports\n"
    "                     the largest and rms differences of aCmd, iCmd and the\n"
    "                     motor volts against the recorded ones, and the first\n"
    "                     cycle where a cut-out would have fired (a library LAW\n"
    "                     is named by --law itself: --law-library is refused)\n"
    "  --from S, --to S   with --replay: only the cycles from S to S seconds after\n"
    "                     the loop's first tick\n"
    "  --help             this text\n"
    "\n"
    "Modes: one run (its summary, or with --row its row), --sweep, --sweep with\n"
    "--list, --table, --replay, --replay with --law. An option the mode does\n"
    "not use (--svg with --replay or --list, --jobs without --sweep, --box or\n"
    "--trace with --sweep, --timing-from with --list or --replay, --phi0 with a\n"
    "sweep of phi0, --svg with a crossed sweep, --chart without one,\n"
    "--law-library with --replay and --law) or an option given twice (--sweep:\n"
    "three times) is refused.\n"
    "\n"
    "Summary: how the run ended (with the controller's message if it stopped\n"
    "itself; \"fell\" when the object left the hand while the loop, missing\n"
    "its ticks, ran on), the settling time of the hand to 1 % of its move and\n"
    "to 10 mrad, the hand's largest and RMS error after settling, the peak\n"
    "current and the peak hand rate. Exit status: 0 when it balanced to the\n"
    "end (a sweep: when every run took place), 1 when it did not or a run\n"
    "failed, 2 for bad options or a --box FILE the recorder may not take (a\n"
    "device node, a FIFO, a directory, a link, a file that is no box, a box a\n"
    "running controller holds), or a --timing-from FILE with no timing to\n"
    "draw from (neither a whole timing file nor a whole box, a box of a\n"
    "lock-step run, whose ticks are ideal, or fewer than 800 releases).\n"
    "\n"
    "Replay: prints \"identical\" with the number of cycles, or the first\n"
    "divergence (tick, what differed, the recorded and the replayed value).\n"
    "Exit status: 0 identical, 1 diverged, 2 a file that is no whole box, or a\n"
    "box the replay cannot run.\n"
    "\n"
    "Replay with --law: a report, exit status 0 whatever the law would have\n"
    "done; 2 a file that is no whole box, a law that cannot be made, or a law\n"
    "whose process died. The cycle the recorded run ended inside is not\n"
    "compared.\n";

namespace {

// Accepts only text that strtod reads to its end, giving a finite value within [lo, hi], both ends
// included; on refusal *value is left untouched. For example, "1e-3" is taken, "0.5x" stops at
// 'x', "inf" and "nan" fail isfinite, and "1e400" sets ERANGE.
bool ParseDouble(const std::string& text, double lo, double hi, double* value) {
    // Needed because strtod on "" reads nothing and leaves end at the terminating '\0', so the end
    // check alone would accept it as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so a stale value from earlier would
    // otherwise refuse a good number.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || errno != 0 || !std::isfinite(v) || v < lo || v > hi) return false;
    *value = v;
    return true;
}

// Accepts a base-10 whole number that fills the text and is at most hi. Hex such as "0x10" stops
// at 'x' and fails the end check; a value past 64 bits sets ERANGE.
bool ParseWhole(const std::string& text, std::uint64_t hi, std::uint64_t* value) {
    // strtoull would skip leading spaces and take a sign, and "-1" would wrap to the largest value
    // without an error, so the first character must already be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || v > hi) return false;
    *value = v;
    return true;
}

// One bit per mode, using the enum's value as the bit index (kRun is bit 0), so a set of modes is
// a mask such as kRunning.
constexpr unsigned In(SimMode mode) { return 1u << static_cast<unsigned>(mode); }
// The modes that make a run of the scenario: its settings go into each.
constexpr unsigned kRunning = In(SimMode::kRun) | In(SimMode::kRow) | In(SimMode::kSweep) | In(SimMode::kList);

// The words a message uses to name a mode: the option that selects it, or "a single run" for kRun,
// which has none.
const char* ModeOption(SimMode mode) {
    switch (mode) {
        case SimMode::kRun: return "a single run";
        case SimMode::kRow: return "--row";
        case SimMode::kSweep: return "--sweep";
        case SimMode::kList: return "--list";
        case SimMode::kTable: return "--table";
        case SimMode::kReplay: return "--replay";
        case SimMode::kCounterfactual: return "--replay with --law";
    }
    return "";
}

// Each option: what it expects, how it takes the text, and the modes that
// use it. Options without a value take "".
struct Option {
    // The text that follows "expected " when the value is refused; flags have "" here.
    const char* expects;
    // Parses the text and stores it through the reference it captured; returns false to refuse the
    // value.
    std::function<bool(const std::string&)> take;
    // A mask of In(mode) bits; Unused refuses the option in any other mode.
    unsigned modes;
    // Takes no value: "--opt=x" is refused, and take is called with "".
    bool flag = false;
};

// Builds a fresh table whose lambdas capture o and its scenario by reference, so the table must
// not outlive o. ParseText and CheckSettingValue each build their own table over their own
// SimOptions.
std::map<std::string, Option> Options(SimOptions& o) {
    lockstep::Scenario& s = o.scenario;
    return {
        {"--seconds", {"a number of seconds above 0, at most 86400",
                       [&](const std::string& t) { return ParseDouble(t, 1e-9, 86400.0, &s.seconds); }, kRunning}},
        {"--phi0", {"an angle in rad from -1 to 1",
                    [&](const std::string& t) { return ParseDouble(t, -1.0, 1.0, &s.phi0); }, kRunning}},
        {"--noise-mm", {"a number of mm from 0 to 100",
                        [&](const std::string& t) { return ParseDouble(t, 0.0, 100.0, &s.noiseMm); }, kRunning}},
        {"--seed", {"a whole number from 0 to 4294967295",
                    [&](const std::string& t) {
                        // Parsed as 64 bits with an upper bound of 2^32-1, so the narrowing below
                        // never drops bits.
                        std::uint64_t v;
                        if (!ParseWhole(t, 4294967295u, &v)) return false;
                        s.seed = static_cast<std::uint32_t>(v);
                        return true;
                    },
                    kRunning}},
        {"--latency-us", {"a whole number of us from 0 to 100000",
                          [&](const std::string& t) { return ParseWhole(t, 100000, &s.latencyUs); }, kRunning}},
        {"--camera-delay", {"a whole number of frames from 0 to 64",
                            [&](const std::string& t) {
                                // At most 64, so the value fits the int field.
                                std::uint64_t v;
                                if (!ParseWhole(t, 64, &v)) return false;
                                s.cameraDelayFrames = static_cast<int>(v);
                                return true;
                            },
                            kRunning}},
        {"--skip-ticks", {"a probability from 0 to 1",
                          [&](const std::string& t) { return ParseDouble(t, 0.0, 1.0, &s.skipRate); }, kRunning}},
        {"--law", {"standard, poles=P, gains=K3,K2,K1,K0 or lib=PATH[,NAME=VALUE]...",
                   [&](const std::string& t) {
                       // The law is built only to validate the text. The scenario keeps
                       // law->Text(), and the object is destroyed when the lambda returns.
                       std::string why;
                       const std::unique_ptr<BalanceLaw> law = MakeLaw(t, &why);
                       if (law == nullptr) {
                           // ParseText shows this reason instead of the generic "expected ..."
                           // text when take fails.
                           o.lawError = why;
                           return false;
                       }
                       s.law = law->Text();
                       // Makes ModeOf pick kCounterfactual rather than kReplay when --replay is
                       // given.
                       o.lawGiven = true;
                       return true;
                   },
                   kRunning | In(SimMode::kCounterfactual)}},
        {"--jitter-us", {"a whole number of us from 0 to 1250",
                         [&](const std::string& t) { return ParseWhole(t, 1250, &s.jitterUs); }, kRunning}},
        // The listed command lines carry no box to draw from: --list is refused.
        {"--timing-from", {"a file name",
                           [&](const std::string& t) {
                               // Stored even when empty, but the empty name is refused by the
                               // false return.
                               o.timingPath = t;
                               return !t.empty();
                           },
                           In(SimMode::kRun) | In(SimMode::kRow) | In(SimMode::kSweep)}},
        {"--timing-in-order", {"", [&](const std::string&) { return s.releasesInOrder = true; },
                               In(SimMode::kRun) | In(SimMode::kRow) | In(SimMode::kSweep), true}},
        {"--timing-replay", {"", [&](const std::string&) { return s.releasesInOrder = o.timingReplay = true; },
                             In(SimMode::kRun) | In(SimMode::kRow) | In(SimMode::kSweep), true}},
        // The listed command lines carry neither a trace, a plot nor a box:
        // each would be written over by every run.
        {"--trace", {"a file name",
                     [&](const std::string& t) {
                         // The scenario holds the trace path; SimFileCollision checks it against
                         // the other files.
                         s.tracePath = t;
                         return !t.empty();
                     },
                     In(SimMode::kRun) | In(SimMode::kRow)}},
        // A row is the whole output of --row: the run's plot is not drawn.
        {"--svg", {"a file name",
                   [&](const std::string& t) {
                       o.svgPath = t;
                       return !t.empty();
                   },
                   In(SimMode::kRun) | In(SimMode::kSweep) | In(SimMode::kTable)}},
        // Whether the sweep or the rows of a table are crossed is checked
        // with the sweep, and with the rows once read.
        {"--chart", {"a file name",
                     [&](const std::string& t) {
                         o.chartPath = t;
                         return !t.empty();
                     },
                     In(SimMode::kSweep) | In(SimMode::kTable)}},
        {"--box", {"a file name",
                   [&](const std::string& t) {
                       s.boxPath = t;
                       return !t.empty();
                   },
                   In(SimMode::kRun) | In(SimMode::kRow)}},
        {"--replay", {"a file name",
                      [&](const std::string& t) {
                          o.replayPath = t;
                          return !t.empty();
                      },
                      In(SimMode::kReplay) | In(SimMode::kCounterfactual)}},
        {"--law-library", {"a file name",
                           [&](const std::string& t) {
                               o.lawLibrary = t;
                               return !t.empty();
                           },
                           In(SimMode::kReplay)}},
        {"--from", {"a number of seconds from 0 to 86400",
                    [&](const std::string& t) { return ParseDouble(t, 0.0, 86400.0, &o.replayRange.from); },
                    In(SimMode::kReplay) | In(SimMode::kCounterfactual)}},
        {"--to", {"a number of seconds from 0 to 86400",
                  [&](const std::string& t) { return ParseDouble(t, 0.0, 86400.0, &o.replayRange.to); },
                  In(SimMode::kReplay) | In(SimMode::kCounterfactual)}},
        {"--sweep", {"", [&](const std::string&) { return true; }, In(SimMode::kSweep) | In(SimMode::kList)}},
        {"--jobs", {"a whole number of runs from 1 to 1024",
                    [&](const std::string& t) {
                        std::uint64_t v;
                        // Zero is refused here even though the field's default 0 means one run per
                        // CPU; that default applies only when --jobs is absent.
                        if (!ParseWhole(t, 1024, &v) || v == 0) return false;
                        o.jobs = static_cast<int>(v);
                        return true;
                    },
                    In(SimMode::kSweep)}},
        {"--row", {"phi0, noise-mm, latency-us or seed, or two of them as NAME,NAME2",
                   [&](const std::string& t) {
                       // Stored before validation; a refused value ends the parse anyway.
                       o.row = t;
                       const std::size_t comma = t.find(',');
                       lockstep::SweepSpec first;
                       lockstep::SweepSpec second;
                       // Each name is checked by parsing a dummy sweep "NAME=0:0:1", so --row
                       // accepts the names that --sweep accepts, and only the setting is kept. For
                       // example, "phi0,seed" is checked as "phi0=0:0:1", then "seed=0:0:1", and
                       // then the pair is checked with CheckCrossing.
                       if (!lockstep::ParseSweep(t.substr(0, comma) + "=0:0:1", &first).empty()) return false;
                       o.rowSetting = first.setting;
                       if (comma == std::string::npos) return true;
                       o.rowCrossed = true;
                       if (!lockstep::ParseSweep(t.substr(comma + 1) + "=0:0:1", &second).empty()) return false;
                       o.rowCrossSetting = second.setting;
                       return lockstep::CheckCrossing(first, second).empty();
                   },
                   In(SimMode::kRow)}},
        {"--list", {"", [&](const std::string&) { return o.list = true; }, In(SimMode::kList), true}},
        {"--table", {"", [&](const std::string&) { return o.table = true; }, In(SimMode::kTable), true}},
    };
}

// Picks the mode by precedence: --replay first, then --table, then --sweep, then --row. Options
// meant for a lower mode are then refused by Unused. For example, "--replay b --sweep ..." becomes
// kReplay, and --sweep is reported as not used by --replay.
SimMode ModeOf(const SimOptions& o) {
    if (!o.replayPath.empty()) return o.lawGiven ? SimMode::kCounterfactual : SimMode::kReplay;
    if (o.table) return SimMode::kTable;
    if (o.sweep) return o.list ? SimMode::kList : SimMode::kSweep;
    if (!o.row.empty()) return SimMode::kRow;
    return SimMode::kRun;
}

// An option given that the mode would not use, in the order given; "" when
// every one is used.
std::string Unused(const SimOptions& o, const std::map<std::string, Option>& options,
                   const std::vector<std::string>& given) {
    // Returns the first refusal in the order the options were given, so the message names the
    // earliest offending option.
    for (const std::string& name : given) {
        // An option that a sweep sets for each run is refused even though its modes allow it. For
        // example, "--sweep phi0=-0.1:0.1:0.05 --phi0 0.02" gives "--phi0: not used by --sweep
        // phi0, ...".
        for (const lockstep::SweepSpec* spec : {&o.sweepSpec, &o.crossSpec}) {
            // crossSpec holds default values unless a second --sweep was given, so it is skipped
            // then.
            if (!o.sweep || (spec == &o.crossSpec && !o.crossed)) continue;
            const std::string setting = lockstep::SweepSettingName(spec->setting);
            if (name == "--" + setting)
                return name + ": not used by --sweep " + setting + ", which sets it for each run";
        }
        // given holds only names found in the table, so at() finds each one.
        const unsigned modes = options.at(name).modes;
        if (modes & In(o.mode)) continue;
        // Outside a single run, the message names the mode in force. In a single run, the option
        // likely lacks the option that selects its mode, so the modes that use it are listed:
        // "--jobs 4" alone gives "--jobs: used by --sweep only".
        if (o.mode != SimMode::kRun) return name + ": not used by " + ModeOption(o.mode);
        std::string users;
        for (SimMode m : {SimMode::kRow, SimMode::kSweep, SimMode::kList, SimMode::kTable, SimMode::kReplay,
                          SimMode::kCounterfactual})
            if (modes & In(m)) users += (users.empty() ? "" : " or ") + std::string(ModeOption(m));
        return name + ": used by " + users + " only";
    }
    return "";
}

// Declared ahead because its definition needs CheckSettingValue, which is defined below, outside
// this namespace.
std::string CheckSweepValues(const lockstep::SweepSpec& spec);

// What the options say together; "" when they agree.
std::string CheckTogether(const SimOptions& o, const std::map<std::string, Option>& options,
                          const std::vector<std::string>& given) {
    // Checked before Unused. Without --sweep the mode is kRun or kRow, and Unused would answer
    // with the puzzling "--list: used by --list only".
    if (o.list && !o.sweep) return "--list lists the runs of a --sweep";
    if (o.table && o.rowFiles.empty()) return "--table needs the files of the rows";
    if (o.timingReplay && o.timingPath.empty()) return "--timing-replay replays the ticks of --timing-from";
    if (o.scenario.releasesInOrder && o.timingPath.empty()) return "--timing-in-order orders the ticks of --timing-from";
    // Checks whether --jitter-us was given, not its value, so even "--jitter-us 0" is refused with
    // --timing-from.
    if (!o.timingPath.empty() && std::find(given.begin(), given.end(), "--jitter-us") != given.end())
        return "--timing-from: not with --jitter-us: the file's releases are the ticks' lateness";
    // Unused would refuse this too, since --law-library belongs to kReplay only, but this message
    // gives the reason.
    if (o.mode == SimMode::kCounterfactual && std::find(given.begin(), given.end(), "--law-library") != given.end())
        return "--law-library: not used by --replay with --law, which runs the law --law names, never the box's";
    const std::string unused = Unused(o, options, given);
    if (!unused.empty()) return unused;
    // Compares output files with the inputs and with each other, so a run cannot write over what
    // it reads.
    if (std::string why = SimFileCollision(o); !why.empty()) return why;
    if (o.replayRange.from > o.replayRange.to) return "--from comes after --to";
    // The remaining checks concern a sweep only.
    if (!o.sweep) return "";
    if (o.crossed && !o.svgPath.empty())
        return "--svg: not used by a crossed --sweep, whose --chart draws the figures of each value";
    if (!o.crossed && !o.chartPath.empty()) return "--chart: used by a crossed --sweep (two --sweep options) only";
    if (std::string why = CheckSweepValues(o.sweepSpec); !why.empty()) return why;
    // A sweep of poles makes each run's law poles=P: another law would be
    // set aside without a word.
    if (o.sweepSpec.setting == lockstep::SweepSetting::kPoles && o.scenario.law != "standard" &&
        o.scenario.law.rfind("poles=", 0) != 0)
        return "--law " + o.scenario.law + ": not used by --sweep poles, which makes the law poles=P for each run";
    return o.crossed ? CheckSweepValues(o.crossSpec) : "";
}

}  // namespace

// Bytes below 0x20 and DEL become '?', so "a\tb" becomes "a?b". The cast to unsigned char keeps
// bytes of 0x80 and above, which are negative where char is signed, unchanged, so UTF-8 text
// survives.
std::string Printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

std::string CheckSettingValue(lockstep::SweepSetting setting, const std::string& text) {
    // The law's own rules: no option of its own takes a pole location.
    if (setting == lockstep::SweepSetting::kPoles) {
        std::string why;
        return MakeLaw("poles=" + text, &why) != nullptr ? std::string() : why;
    }
    // The option's lambda writes into this scratch copy, so checking a value changes no real
    // options.
    SimOptions scratch;
    const std::map<std::string, Option> options = Options(scratch);
    const Option& option = options.at("--" + std::string(lockstep::SweepSettingName(setting)));
    // Returns the same "expected ..." text that the option gives on the command line.
    return option.take(text) ? std::string() : std::string("expected ") + option.expects;
}

namespace {

// Every value of a sweep is taken as the single-run option takes it.
std::string CheckSweepValues(const lockstep::SweepSpec& spec) {
    const std::string name = lockstep::SweepSettingName(spec.setting);
    for (double value : lockstep::SweepValues(spec)) {
        char text[32];
        // %.17g prints enough digits to give back the same double. A value that is not whole then
        // fails a whole-number option. For example, a seed sweep 0:2:0.5 reaches 0.5, and "0.5"
        // stops ParseWhole at '.', giving "--sweep seed: the value 0.5: expected a whole number
        // from 0 to 4294967295".
        std::snprintf(text, sizeof text, "%.17g", value);
        const std::string why = CheckSettingValue(spec.setting, text);
        if (!why.empty()) return "--sweep " + name + ": the value " + text + ": " + why;
    }
    return "";
}

}  // namespace

namespace {

SimOptionsResult ParseText(int argc, const char* const* argv) {
    SimOptionsResult result;
    SimOptions& o = result.options;
    // The table writes into result.options through the references its lambdas captured; it is
    // destroyed before ParseText returns.
    const std::map<std::string, Option> options = Options(o);
    std::vector<std::string> given;  // each option once, in the order given
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Parsing goes on after --help: errors found in this loop are still returned, and only
        // CheckTogether is skipped.
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            continue;
        }
        // Once --table has been seen, each argument not starting with "--" is a row file,
        // including "-". Files placed before --table are unknown options.
        if (o.table && arg.rfind("--", 0) != 0) {
            o.rowFiles.push_back(arg);
            continue;
        }
        std::string value;
        bool inline_value = false;
        const std::size_t equals = arg.find('=');
        // "--name=value" is split at the first '=', so the value may contain more '=':
        // "--law=lib=PATH,K=1" gives "--law" and "lib=PATH,K=1".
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
        if (found->second.flag && inline_value) {
            result.error = arg + " takes no value";
            return result;
        }
        // A second value would leave the first unused; two sweeps cross.
        const bool again = std::find(given.begin(), given.end(), arg) != given.end();
        // A third --sweep arrives after crossed was set by the second.
        if (again && arg == "--sweep" && o.crossed) {
            result.error = "--sweep: given three times (two sweeps cross their values)";
            return result;
        }
        if (again && arg != "--sweep") {
            result.error = arg + ": given twice";
            return result;
        }
        // Each name is recorded once, so Unused and CheckTogether see a second --sweep only as one
        // entry.
        if (!again) given.push_back(arg);
        if (found->second.flag) {
            found->second.take("");
            continue;
        }
        // A separate value is the next argument whatever it is: "--trace --svg" takes "--svg" as
        // the trace's name.
        if (!inline_value) {
            if (i + 1 >= argc) {
                result.error = arg + " needs a value";
                return result;
            }
            value = argv[++i];
        }
        if (arg == "--sweep") {
            // The second --sweep fills crossSpec and must cross validly with the first.
            lockstep::SweepSpec& spec = again ? o.crossSpec : o.sweepSpec;
            std::string why = lockstep::ParseSweep(value, &spec);
            if (why.empty() && again) why = lockstep::CheckCrossing(o.sweepSpec, o.crossSpec);
            if (!why.empty()) {
                result.error = "--sweep " + value + ": " + why;
                return result;
            }
            o.crossed = again;
            o.sweep = true;
        } else if (!found->second.take(value)) {
            result.error = arg + " " + value + ": " +
                           (o.lawError.empty() ? "expected " + std::string(found->second.expects) : o.lawError);
            return result;
        }
    }
    // The mode is derived only after every option is read, because the options that select it may
    // come in any order.
    o.mode = ModeOf(o);
    // --help is answered whatever else is given.
    if (!o.help) result.error = CheckTogether(o, options, given);
    return result;
}

}  // namespace

SimOptionsResult ParseSimOptions(int argc, const char* const* argv) {
    SimOptionsResult result = ParseText(argc, argv);
    // The error quotes option names and values as given, so control characters are replaced to
    // keep it one printable line.
    result.error = Printable(result.error);
    return result;
}

}  // namespace halvik::simtool
