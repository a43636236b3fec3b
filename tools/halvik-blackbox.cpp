// halvik-blackbox: shows a flight recorder's box. A summary on standard
// output, or the cycles as CSV (--csv OUT) or as a MAT file (--mat OUT), or
// a plot (--svg OUT).
//
// Status: 0 shown; 1 an output could not be written; 2 a wrong command line
// (an output that is the box or the other output among them) or a file that
// is no whole box (one line on standard error).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "blackbox/BoxReader.h"
#include "blackbox/BoxRing.h"
#include "tools/blackbox/BoxMat.h"
#include "tools/blackbox/BoxReport.h"
#include "tools/files/OutputCollision.h"

namespace {

constexpr const char* kUsage =
    "usage: halvik-blackbox FILE [--csv OUT] [--mat OUT] [--svg OUT]\n"
    "  FILE         a flight recorder's box (halvik.blackbox, or HALVIK_BLACKBOX's file)\n"
    "  --csv OUT    the cycles as CSV, one row per cycle, \"-\" for standard output\n"
    "  --mat OUT    the same columns as a MAT file (MATLAB, Octave), with a struct\n"
    "               `header` of the box's header\n"
    "  --svg OUT    the signals and the timing as a plot\n"
    "Without --csv, --mat or --svg: the summary on standard output.\n"
    "A box whose run was killed is first completed from the ring that run left\n"
    "in memory (/dev/shm), which is then removed.\n";

// Writes with `write` into `path` ("-": standard output) and says so when
// the write or the close fails.
bool WriteFile(const std::string& path, const auto& write) {
    if (path == "-") {
        write(std::cout);
        std::cout.flush();
        if (!std::cout) {
            std::fprintf(stderr, "halvik-blackbox: cannot write to standard output\n");
            return false;
        }
        return true;
    }
    std::ofstream file(path);
    if (!file) {
        std::fprintf(stderr, "halvik-blackbox: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    write(file);
    file.close();
    if (!file) {
        std::fprintf(stderr, "halvik-blackbox: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// Where the box lived and how this file came to hold it.
void WriteRecorded(std::ostream& out, const blackbox::Box& box, blackbox::RingOutcome ring, const std::string& note) {
    const blackbox::Header& h = box.header;
    if (std::memchr(h.ring, '\0', sizeof h.ring) == nullptr || h.ring[0] == '\0') return;
    out << "Recorded: in a ring in memory, " << blackbox::kRingDirectory << "/" << h.ring
        << ", while the run lived; this file is its copy, written about once a second and at the end. ";
    switch (ring) {
        case blackbox::RingOutcome::kCompleted:
            out << "The run left its ring behind: copied into this file now, and removed.\n";
            break;
        case blackbox::RingOutcome::kLive:
        case blackbox::RingOutcome::kFailed:
            out << static_cast<char>(std::toupper(static_cast<unsigned char>(note[0]))) << note.substr(1) << ".\n";
            break;
        case blackbox::RingOutcome::kNone:
            out << (box.ended ? "The run's end copied the rest.\n"
                              : "No ring of it is left: it holds the cycles up to its last copy.\n");
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string input;
    std::string csv;
    std::string svg;
    std::string mat;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if ((arg == "--csv" || arg == "--svg" || arg == "--mat") && i + 1 < argc) {
            (arg == "--csv" ? csv : arg == "--svg" ? svg : mat) = argv[++i];
        } else if (arg.rfind("--", 0) == 0 || !input.empty()) {
            std::fprintf(stderr, "halvik-blackbox: unexpected %s\n%s", arg.c_str(), kUsage);
            return 2;
        } else {
            input = arg;
        }
    }
    if (input.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The summary goes to standard output, which may be a file too.
    std::vector<halvik::files::NamedFile> outputs;
    outputs.push_back({"--csv", csv});
    outputs.push_back({"--svg", svg});
    outputs.push_back({"--mat", mat});
    const bool summary = csv.empty() && svg.empty() && mat.empty();
    if (summary) outputs.push_back({"the summary", "-"});
    if (mat == "-") {
        std::fprintf(stderr, "halvik-blackbox: --mat: a MAT file is made under a name, not on standard output\n");
        return 2;
    }
    // The MAT file is renamed into place: a name that is something else
    // than a file is refused rather than replaced.
    std::string why = halvik::files::OutputCollision({{"", input}}, outputs);
    if (why.empty()) why = halvik::files::OutputRefusal({"--mat", mat});
    if (!why.empty()) {
        std::fprintf(stderr, "halvik-blackbox: %s\n", why.c_str());
        return 2;
    }
    // A run killed outright left its last seconds in memory: they go into
    // the box before it is read.
    std::string note;
    const blackbox::RingOutcome ring = blackbox::CompleteBox(input, &note);
    if (ring == blackbox::RingOutcome::kFailed) std::fprintf(stderr, "halvik-blackbox: %s: %s\n", input.c_str(), note.c_str());
    blackbox::Box box;
    std::string error;
    if (!blackbox::ReadBox(input, &box, &error)) {
        std::fprintf(stderr, "halvik-blackbox: %s: %s\n", input.c_str(), error.c_str());
        return 2;
    }
    bool ok = true;
    if (!csv.empty()) ok = WriteFile(csv, [&](std::ostream& out) { halvik::boxtool::WriteCsv(out, box); }) && ok;
    if (!svg.empty()) ok = WriteFile(svg, [&](std::ostream& out) { halvik::boxtool::WriteBoxPlot(out, box); }) && ok;
    if (!mat.empty()) {
        if (const std::string failed = halvik::boxtool::WriteBoxMat(mat, box); !failed.empty()) {
            std::fprintf(stderr, "halvik-blackbox: %s\n", failed.c_str());
            ok = false;
        }
    }
    if (summary) {
        ok = WriteFile("-", [&](std::ostream& out) {
            halvik::boxtool::WriteSummary(out, box);
            WriteRecorded(out, box, ring, note);
        });
    }
    // The cycles are read from the file again as they are written out: a box
    // that changed meanwhile (a controller still running on it) is not shown
    // as if it had not.
    if (const std::string changed = box.Changed(); !changed.empty()) {
        std::fprintf(stderr, "halvik-blackbox: %s: %s\n", input.c_str(), changed.c_str());
        return 2;
    }
    return ok ? 0 : 1;
}
