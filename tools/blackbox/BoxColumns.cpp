/*
 * Builds, once, the table of per-cycle columns shared by the exports: fixed columns for tick,
 * time, timing, settings and flags, then one column for each entry of kStateFields. Each column's
 * function returns the value as 64 bits: integers widened to uint64_t, signed ones by their
 * two's-complement pattern, and doubles by their bit pattern. Readers decode these bits by the
 * column's kind. The `field` argument is used only by StateValue.
 */
#include "tools/blackbox/BoxColumns.h"

#include <bit>
#include <cstring>

namespace halvik::boxtool {

namespace {

using blackbox::Cycle;
using blackbox::Header;

// The double keeps its exact bits; the integer overload reinterprets a negative value, so -1
// becomes 0xFFFFFFFFFFFFFFFF.
std::uint64_t Bits(double v) { return std::bit_cast<std::uint64_t>(v); }
std::uint64_t Bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }

std::uint64_t StateValue(const Header&, const Cycle& c, std::size_t field) {
    std::uint64_t v;
    // Eight bytes are copied from the field's offset within the state whatever its kind, so signed
    // state fields arrive as their 64-bit pattern. memcpy avoids relying on the alignment or type
    // of the bytes at that offset.
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&c.state) + blackbox::kStateFields[field].offset, sizeof v);
    return v;
}

std::vector<BoxColumn> MakeColumns() {
    using K = ColumnKind;
    std::vector<BoxColumn> columns = {
        {"tick", K::kUnsigned, [](const Header&, const Cycle& c, std::size_t) { return c.tick; }, 0},
        {"time", K::kDouble, [](const Header& h, const Cycle& c, std::size_t) { return Bits(TickTime(h, c)); }, 0},
        {"releaseNs", K::kSigned, [](const Header&, const Cycle& c, std::size_t) { return Bits(c.releaseNs); }, 0},
        {"latenessNs", K::kSigned,
         [](const Header& h, const Cycle& c, std::size_t) { return Bits(blackbox::LatenessNs(h, c)); }, 0},
        {"computeNs", K::kSigned, [](const Header&, const Cycle& c, std::size_t) { return Bits(c.computeNs); }, 0},
        {"frameWaitNs", K::kSigned, [](const Header&, const Cycle& c, std::size_t) { return Bits(c.frameWaitNs); }, 0},
        {"lawNs", K::kInt32, [](const Header&, const Cycle& c, std::size_t) -> std::uint64_t { return Bits(static_cast<std::int64_t>(c.lawNs)); }, 0},
        {"overruns", K::kUnsigned, [](const Header&, const Cycle& c, std::size_t) { return c.overruns; }, 0},
        {"whole", K::kInt32,
         [](const Header&, const Cycle& c, std::size_t) -> std::uint64_t {
             // 1 for a whole cycle, 0 when the kPartial flag is set.
             return (c.flags & blackbox::kPartial) != 0 ? 0 : 1;
         },
         0},
        {"camera", K::kInt32, [](const Header&, const Cycle& c, std::size_t) { return Bits(std::int64_t{c.camera}); }, 0},
        {"motorOn", K::kInt32, [](const Header&, const Cycle& c, std::size_t) { return Bits(std::int64_t{c.motorOn}); }, 0},
        {"outputOff", K::kInt32,
         [](const Header&, const Cycle& c, std::size_t) { return Bits(std::int64_t{c.outputOff}); }, 0},
        {"Kp", K::kDouble, [](const Header&, const Cycle& c, std::size_t) { return Bits(c.Kp); }, 0},
        {"Kd", K::kDouble, [](const Header&, const Cycle& c, std::size_t) { return Bits(c.Kd); }, 0},
        {"Ki", K::kDouble, [](const Header&, const Cycle& c, std::size_t) { return Bits(c.Ki); }, 0},
        {"iCmdInput", K::kDouble, [](const Header&, const Cycle& c, std::size_t) { return Bits(c.iCmdInput); }, 0},
        {"recvResult", K::kInt32,
         [](const Header&, const Cycle& c, std::size_t) { return Bits(std::int64_t{c.recvResult}); }, 0},
    };
    // State columns follow the fixed ones in kStateFields order; the stored index `i` is what lets
    // StateValue find the field's offset.
    for (std::size_t i = 0; i < std::size(blackbox::kStateFields); ++i) {
        const blackbox::StateField& f = blackbox::kStateFields[i];
        columns.push_back({f.name, f.isDouble ? K::kDouble : K::kSigned, StateValue, i});
    }
    return columns;
}

}  // namespace

const std::vector<BoxColumn>& BoxColumns() {
    // Built on the first call; every later call returns the same vector.
    static const std::vector<BoxColumn> columns = MakeColumns();
    return columns;
}

double TickTime(const Header& header, const Cycle& c) {
    // Tick 1 is time zero: tick 3 with periodNs 1000000 gives 2 × 1000000 × 1e-9 = 0.002 s.
    return static_cast<double>(c.tick - 1) * static_cast<double>(header.periodNs) * 1e-9;
}

}  // namespace halvik::boxtool
