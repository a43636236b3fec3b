/*
 * Turns a read box into the tool's three outputs: a text summary, a CSV of every cycle and a plot.
 * WriteSummary prints the header fields and the held span, then hands off in turn to
 * WriteLateness, WriteFrameWaits and WriteAroundEnd. Each of these reads only the Box. WriteCsv
 * takes its columns, and the raw 64-bit value of each cell, from BoxColumns and prints each value
 * by its column's kind. WriteBoxPlot builds one series per plotted signal over the time since the
 * first tick and passes the figure to plot::WritePlot.
 */
#include "tools/blackbox/BoxReport.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "blackbox/MotorLines.h"
#include "tools/blackbox/BoxColumns.h"
#include "tools/plot/Plot.h"

namespace halvik::boxtool {

namespace {

using blackbox::Box;
using blackbox::Cycle;

// Formats into a 512-byte buffer, so any longer result is cut short by snprintf; every use here
// formats one short line or cell.
std::string Format(const char* format, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

double TickTime(const Box& box, const Cycle& c) { return boxtool::TickTime(box.header, c); }

double Us(std::int64_t ns) { return static_cast<double>(ns) / 1000.0; }

// The value at fraction q of the sorted values, nearest rank.
std::int64_t Percentile(const std::vector<std::int64_t>& sorted, double q) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

void WriteLateness(std::ostream& out, const Box& box) {
    // Lateness is measured against the schedule interval, so a run with no positive interval has
    // nothing to measure against.
    if (box.header.scheduleIntervalNs <= 0) {
        out << "Release lateness: not recorded (the loop ran without a timer)\n";
        return;
    }
    std::vector<std::int64_t> late;
    late.reserve(box.cycles.size());
    for (const Cycle& c : box.cycles) late.push_back(blackbox::LatenessNs(box.header, c));
    // Percentile needs ascending order, and late.back() then is the maximum.
    std::sort(late.begin(), late.end());
    out << Format("Release lateness: median %.1f us, p90 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us\n",
                  Us(Percentile(late, 0.5)), Us(Percentile(late, 0.9)), Us(Percentile(late, 0.99)),
                  Us(Percentile(late, 0.999)), Us(late.back()));
    // Bins that double from 10 us; the last takes everything beyond.
    const std::int64_t edges[] = {10000, 20000, 50000, 100000, 200000, 500000, 1000000, 1250000, 2500000};
    // One bin more than there are edges: bin 0 is below the first edge and the last bin is at or
    // above the final edge.
    constexpr int kBins = sizeof edges / sizeof edges[0] + 1;
    std::size_t counts[kBins] = {};
    for (std::int64_t v : late) {
        // Walks up while v is at or above the next edge. With v = 15000 ns, the walk passes 10000,
        // stops at 20000 and lands in bin 1, shown as "10-20 us".
        int b = 0;
        while (b < kBins - 1 && v >= edges[b]) ++b;
        ++counts[b];
    }
    const std::size_t most = *std::max_element(counts, counts + kBins);
    for (int b = 0; b < kBins; ++b) {
        const std::string range = b == 0 ? Format("< %g us", Us(edges[0]))
                                  : b == kBins - 1 ? Format(">= %g us", Us(edges[b - 1]))
                                                   : Format("%g-%g us", Us(edges[b - 1]), Us(edges[b]));
        // Scales bars so the fullest bin gets 40 marks, rounding up, so any bin with a count shows
        // at least one. With most = 200 and a count of 1: (40 + 199) / 200 = 1.
        const std::size_t bar = most == 0 ? 0 : (counts[b] * 40 + most - 1) / most;
        out << Format("  %-16s %8zu %s\n", range.c_str(), counts[b], std::string(bar, '#').c_str());
    }
}

void WriteFrameWaits(std::ostream& out, const Box& box) {
    // The wait and the tick of each cycle with the camera on.
    std::vector<std::pair<std::int64_t, std::uint64_t>> waits;
    // Only cycles flagged with the camera have a frame wait worth ranking.
    for (const Cycle& c : box.cycles)
        if ((c.flags & blackbox::kCamera) != 0) waits.emplace_back(c.frameWaitNs, c.tick);
    if (waits.empty()) {
        out << "Frame waits: no cycle with the camera on\n";
        return;
    }
    const std::size_t shown = std::min<std::size_t>(5, waits.size());
    // Only the five longest waits are printed, so only those are ordered, longest first; the rest
    // stay unsorted.
    std::partial_sort(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(shown), waits.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    out << "Longest frame waits:";
    for (std::size_t i = 0; i < shown; ++i)
        out << Format(" %.1f us (tick %" PRIu64 ")%s", Us(waits[i].first), waits[i].second,
                      i + 1 < shown ? "," : "\n");
}

void WriteAroundEnd(std::ostream& out, const Box& box) {
    const std::size_t n = box.cycles.size();
    // The last 12 cycles, or all of them when fewer are held.
    const std::size_t from = n > 12 ? n - 12 : 0;
    out << "Cycles around the end:\n";
    out << Format("  %10s %9s %9s %9s %9s %3s %3s %10s %10s %10s %9s %9s\n", "tick", "t/s", "late/us", "cycle/us",
                  "wait/us", "cam", "mot", "phi", "handAngle", "aCmd", "iCmd", "motorVolts");
    for (std::size_t i = from; i < n; ++i) {
        const Cycle& c = box.cycles[i];
        // The end marker goes on a cycle flagged kPartial, the cycle the run ended in.
        out << Format("  %10" PRIu64 " %9.4f %9.1f %9.1f %9.1f %3d %3d %10.5f %10.5f %10.3f %9.4f %9.4f%s\n", c.tick,
                      TickTime(box, c), Us(blackbox::LatenessNs(box.header, c)), Us(c.computeNs), Us(c.frameWaitNs),
                      c.camera, c.motorOn, c.state.phi, c.state.handAngle, c.state.aCmd, c.state.iCmd,
                      c.state.motorVolts, (c.flags & blackbox::kPartial) != 0 ? "  <- the run ended in this cycle" : "");
    }
}

// Replaces the four characters markup treats specially with entities, so the run's own text in the
// title cannot break the plot's output.
std::string Escaped(const std::string& text) {
    std::string out;
    for (char ch : text) {
        switch (ch) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += ch;
        }
    }
    return out;
}

}  // namespace

void WriteSummary(std::ostream& out, const Box& box) {
    const blackbox::Header& h = box.header;
    out << "Ended: " << blackbox::EndText(box) << "\n";
    using blackbox::Printable;
    out << "Run: started " << Printable(h.startTime) << ", pid " << h.pid << ", revision " << Printable(h.revision)
        << "\n";
    out << "Kernel: " << Printable(h.kernel) << "\n";
    out << "Scheduling: " << Printable(h.scheduling) << "\n";
    out << "Settings: " << Printable(h.settings) << "\n";
    // An empty law string is reported as the standard law.
    out << "Law: " << (h.law[0] != '\0' ? Printable(h.law) : std::string("standard")) << "\n";
    if (box.cycles.empty()) {
        out << "Held: no whole cycle\n";
        return;
    }
    const Cycle& first = box.cycles.front();
    const Cycle& last = box.cycles.back();
    out << Format("Held: %zu cycles, ticks %" PRIu64 " to %" PRIu64 ", %.3f s to %.3f s after the first tick\n",
                  box.cycles.size(), first.tick, last.tick, TickTime(box, first), TickTime(box, last));
    // Overruns is a count since the start carried in every cycle, so last minus first gives the
    // ticks skipped within the span held.
    out << Format("Overruns: %" PRIu64 " ticks skipped in the span held, %" PRIu64 " since the start\n",
                  last.overruns - first.overruns, last.overruns);
    std::uint64_t lost = 0;
    // Counts cycles that lost accesses or clocks; a cycle with both flags counts once.
    for (const Cycle& c : box.cycles)
        if ((c.flags & (blackbox::kAccessesLost | blackbox::kClocksLost)) != 0) ++lost;
    if (lost != 0) out << Format("Incomplete: %" PRIu64 " cycles made more accesses than an entry holds\n", lost);
    const blackbox::MotorLines lines = blackbox::LastMotorWrites(box);
    out << "Last writes: " << blackbox::CommandText(lines.command) << "\n";
    out << "             " << blackbox::EnableText(lines.enable) << "\n";
    out << (lines.Safe() ? "             the motor was left safe\n" : "             the motor was NOT left safe\n");
    if (box.othersLost != 0)
        out << Format("Other threads: %" PRIu64 " older accesses no longer held\n", box.othersLost);
    WriteLateness(out, box);
    WriteFrameWaits(out, box);
    WriteAroundEnd(out, box);
}

// Every cell comes from column.value as a raw 64-bit pattern and is reinterpreted by the column's
// kind. A double goes through bit_cast, and %.17g prints it so that it reads back to the same
// bits. The header row and each data row use the same column order.
void WriteCsv(std::ostream& out, const Box& box) {
    const std::vector<BoxColumn>& columns = BoxColumns();
    for (std::size_t i = 0; i < columns.size(); ++i) out << (i == 0 ? "" : ",") << columns[i].name;
    out << '\n';
    std::string row;
    char cell[32];
    for (const Cycle& c : box.cycles) {
        row.clear();
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const BoxColumn& column = columns[i];
            const std::uint64_t v = column.value(box.header, c, column.field);
            switch (column.kind) {
                case ColumnKind::kUnsigned: std::snprintf(cell, sizeof cell, "%" PRIu64, v); break;
                case ColumnKind::kSigned:
                    std::snprintf(cell, sizeof cell, "%" PRId64, static_cast<std::int64_t>(v));
                    break;
                case ColumnKind::kInt32:
                    std::snprintf(cell, sizeof cell, "%d", static_cast<int>(static_cast<std::int64_t>(v)));
                    break;
                case ColumnKind::kDouble: std::snprintf(cell, sizeof cell, "%.17g", std::bit_cast<double>(v)); break;
            }
            if (i != 0) row += ',';
            row += cell;
        }
        out << row << '\n';
    }
}

void WriteBoxPlot(std::ostream& out, const Box& box) {
    using plot::Draw;
    using plot::Series;
    // Every series gets one x for every cycle. Lateness and frame wait put NAN where there is no
    // value, so all seven series stay the same length.
    Series aCmd{"#1f77b4", Draw::Line, {}, {}};
    Series genMomentum{"#9467bd", Draw::Line, {}, {}};
    Series pos{"#2ca02c", Draw::Line, {}, {}};
    Series phi{"#d62728", Draw::Line, {}, {}};
    Series volts{"#ff7f0e", Draw::Line, {}, {}};
    Series late{"#7f7f7f", Draw::Line, {}, {}};
    Series wait{"#17becf", Draw::Line, {}, {}};
    for (const Cycle& c : box.cycles) {
        const double t = TickTime(box, c);
        for (Series* s : {&aCmd, &genMomentum, &pos, &phi, &volts, &late, &wait}) s->x.push_back(t);
        aCmd.y.push_back(c.state.aCmd);
        genMomentum.y.push_back(c.state.genMomentum);
        pos.y.push_back(c.state.pos);
        phi.y.push_back(c.state.phi);
        volts.y.push_back(c.state.motorVolts);
        late.y.push_back(box.header.scheduleIntervalNs > 0 ? Us(blackbox::LatenessNs(box.header, c)) : NAN);
        wait.y.push_back((c.flags & blackbox::kCamera) != 0 ? Us(c.frameWaitNs) : NAN);
    }
    std::vector<double> marks;
    // The end is marked only when the box says the run ended and there is a cycle to put the mark
    // on.
    if (box.ended && !box.cycles.empty()) marks.push_back(TickTime(box, box.cycles.back()));
    std::string title = "halvik-blackbox: " + blackbox::Printable(box.header.startTime) + ", " + blackbox::EndText(box);
    // Titles over 130 bytes are cut to at most 127 bytes plus "...". The cut steps back over UTF-8
    // continuation bytes (10xxxxxx) so it never splits a multi-byte character.
    if (title.size() > 130) {
        std::size_t cut = 127;  // not inside a character
        while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xc0) == 0x80) --cut;
        title = title.substr(0, cut) + "...";
    }
    plot::Figure figure{Escaped(title),
                        "time since the loop's first tick [s]",
                        {{"aCmd [rad/s^2]", {aCmd}},
                         {"genMomentum", {genMomentum}},
                         {"pos [rad]", {pos}},
                         {"phi [rad]", {phi}},
                         {"motorVolts [V]", {volts}},
                         {"release late [us]", {late}},
                         {"frame wait [us]", {wait}}}};
    figure.marks = std::move(marks);
    figure.markLabel = "end";
    plot::WritePlot(out, figure);
}

}  // namespace halvik::boxtool
