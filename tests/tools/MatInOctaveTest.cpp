// The MAT files of halvik-blackbox --mat and halvik-sim --trace NAME.mat as
// Debian's Octave loads them (tests/tools/octave/dump_mat.m prints the bytes
// of every value), against the CSV the same tool writes of the same run, bit
// for bit, and the box's header against the box itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "blackbox/BoxReader.h"
#include "tests/blackbox/BoxBuilder.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TestHelpers.h"

namespace halvik::test {
namespace {


std::string Hex(const void* data, std::size_t size) {
    std::string hex;
    char two[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", static_cast<const unsigned char*>(data)[i]);
        hex += two;
    }
    return hex;
}

struct Loaded {
    std::string type;  // Octave's class
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::string hex;
};

// Every variable of `mat` as Octave loads it, by name (a struct's fields as
// STRUCT.FIELD).
std::map<std::string, Loaded> LoadInOctave(const std::string& mat) {
    const std::string script = std::string(HALVIK_SOURCE_DIR) + "/tests/tools/octave";
    const CommandOutcome run = RunCommand(std::string(HALVIK_OCTAVE) + " --no-window-system --quiet --norc --eval \"addpath('" +
                                          script + "'); dump_mat('" + mat + "')\" 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    std::map<std::string, Loaded> loaded;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        Loaded v;
        if (!(fields >> name >> v.type >> v.rows >> v.columns)) continue;  // Octave's own words
        fields >> v.hex;
        loaded[name] = v;
    }
    return loaded;
}

struct Csv {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;
};

Csv ReadCsv(const std::string& path) {
    Csv csv;
    std::istringstream lines(FileText(path));
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        if (header)
            csv.names = cells;
        else
            csv.rows.push_back(cells);
        header = false;
    }
    return csv;
}

// The bytes a cell's number has in `type`, as a column of the MAT file
// holds it; a NaN's bits are not in the text, so NaN gives "nan".
std::string CellBytes(const std::string& type, const std::string& cell) {
    if (type == "double") {
        const double v = std::strtod(cell.c_str(), nullptr);
        return std::isnan(v) ? "nan" : Hex(&v, sizeof v);
    }
    if (type == "int64") {
        const std::int64_t v = std::strtoll(cell.c_str(), nullptr, 10);
        return Hex(&v, sizeof v);
    }
    if (type == "uint64") {
        const std::uint64_t v = std::strtoull(cell.c_str(), nullptr, 10);
        return Hex(&v, sizeof v);
    }
    if (type == "int32") {
        const auto v = static_cast<std::int32_t>(std::strtol(cell.c_str(), nullptr, 10));
        return Hex(&v, sizeof v);
    }
    return "no number class: " + type;
}

// Every column of the CSV is a variable of the MAT file of the same name,
// one column of every row, whose values are the CSV's to the bit.
void ExpectColumnsAsTheCsv(const std::map<std::string, Loaded>& mat, const Csv& csv) {
    ASSERT_FALSE(csv.rows.empty());
    for (std::size_t c = 0; c < csv.names.size(); ++c) {
        const std::string& name = csv.names[c];
        SCOPED_TRACE(name);
        const auto found = mat.find(name);
        ASSERT_NE(found, mat.end());
        const Loaded& v = found->second;
        ASSERT_EQ(v.rows, csv.rows.size());
        ASSERT_EQ(v.columns, 1u);
        const std::size_t width = v.hex.size() / csv.rows.size();
        ASSERT_EQ(width * csv.rows.size(), v.hex.size());
        for (std::size_t r = 0; r < csv.rows.size(); ++r) {
            ASSERT_EQ(csv.rows[r].size(), csv.names.size());
            const std::string expected = CellBytes(v.type, csv.rows[r][c]);
            const std::string held = v.hex.substr(r * width, width);
            if (expected == "nan") {
                std::uint64_t bits = std::strtoull(held.c_str(), nullptr, 16);
                bits = __builtin_bswap64(bits);  // the hex is little-endian
                double d;
                std::memcpy(&d, &bits, sizeof d);
                EXPECT_TRUE(std::isnan(d)) << "row " << r << ": " << held;
            } else {
                EXPECT_EQ(held, expected) << "row " << r << ": " << csv.rows[r][c];
            }
        }
    }
}

std::string TempName(const std::string& stem) {
    return ::testing::TempDir() + "mat-octave-" + std::to_string(getpid()) + "-" + stem;
}

// A box whose header texts hold a control character and characters beyond
// ASCII, and whose state holds a NaN, a negative zero, a subnormal and
// integers beyond a double's 53 bits: the columns are the CSV's, the header
// struct is the box's header field by field.
TEST(MatInOctave, BoxColumnsAreTheCsvsAndTheHeaderTheBoxs) {
    std::vector<unsigned char> bytes = BuildBox(5, 13, true);
    auto& h = *reinterpret_cast<blackbox::Header*>(bytes.data());
    std::strcpy(h.settings, "HALVIK_RIG_PHI0=\xe2\x88\x92" "0.05 \xcf\x86\x1b[2J");
    h.headerChecksum = blackbox::HeaderChecksum(h);
    // Tick 11: values no short decimal, and no double, holds.
    auto* c = reinterpret_cast<blackbox::Cycle*>(bytes.data() + blackbox::kHeaderBytes + 10 % 5 * blackbox::kCycleBytes);
    ASSERT_EQ(c->tick, 11u);
    c->state.vnum0 = std::nan("");
    c->state.phi = -0.0;
    c->state.pos = 5e-324;
    c->state.cycleStamp = INT64_MIN + 3;
    c->state.posRead = (std::int64_t{1} << 53) + 1;
    c->checksum = blackbox::Checksum(*c);
    const std::string box = TempName("run.blackbox");
    std::ofstream(box, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    const std::string csv = box + ".csv";
    const std::string mat = box + ".mat";
    const CommandOutcome ran =
        RunCommand(std::string(HALVIK_BLACKBOX_BINARY) + " " + box + " --csv " + csv + " --mat " + mat + " 2>&1");
    ASSERT_EQ(ran.status, 0) << ran.output;

    const std::map<std::string, Loaded> loaded = LoadInOctave(mat);
    const Csv table = ReadCsv(csv);
    ExpectColumnsAsTheCsv(loaded, table);
    // Each in the class of its numbers.
    for (const auto& [name, type] : std::map<std::string, std::string>{
             {"tick", "uint64"}, {"releaseNs", "int64"}, {"camera", "int32"}, {"aCmd", "double"}, {"cnt", "int64"}})
        EXPECT_EQ(loaded.at(name).type, type) << name;

    blackbox::Box read;
    std::string error;
    ASSERT_TRUE(blackbox::ReadBox(box, &read, &error)) << error;
    std::size_t headerFields = 0;
    for (const blackbox::HeaderField& f : blackbox::kHeaderFields) {
        SCOPED_TRACE(f.name);
        const auto found = loaded.find(std::string("header.") + f.name);
        ASSERT_NE(found, loaded.end());
        ++headerFields;
        const auto* at = reinterpret_cast<const unsigned char*>(&read.header) + f.offset;
        if (f.kind == blackbox::HeaderFieldKind::kText) {
            const std::string text = blackbox::Printable(std::string_view(
                reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), f.bytes)));
            EXPECT_EQ(found->second.type, "char");
            EXPECT_EQ(found->second.hex, Hex(text.data(), text.size())) << text;
        } else {
            EXPECT_EQ(found->second.hex, Hex(at, f.bytes));
        }
    }
    const std::string shown = "HALVIK_RIG_PHI0=\xe2\x88\x92" "0.05 \xcf\x86\\x1b[2J";
    EXPECT_EQ(loaded.at("header.settings").hex, Hex(shown.data(), shown.size()));
    const std::int32_t ended = 1;
    EXPECT_EQ(loaded.at("header.ended").hex, Hex(&ended, sizeof ended));
    const std::string end = blackbox::EndText(read);
    EXPECT_EQ(loaded.at("header.endText").hex, Hex(end.data(), end.size()));
    // Nothing else: the columns, the header's fields, whether it ended, how.
    EXPECT_EQ(loaded.size(), table.names.size() + headerFields + 2);
    for (const std::string& f : {box, csv, mat}) std::remove(f.c_str());
}

// The same run twice (the same options give the same run, bit for bit):
// its trace as CSV, then as a MAT file.
TEST(MatInOctave, SimTraceColumnsAreTheCsvsWithTheRunsSettings) {
    const std::string csv = TempName("trace.csv");
    const std::string mat = TempName("trace.mat");
    const std::string options = " --seconds 1 --phi0 -0.03 --seed 5 --jitter-us 100";
    const CommandOutcome byCsv = RunCommand(std::string(HALVIK_SIM_BINARY) + options + " --trace " + csv + " 2>&1");
    ASSERT_EQ(byCsv.status, 0) << byCsv.output;
    const CommandOutcome byMat = RunCommand(std::string(HALVIK_SIM_BINARY) + options + " --trace " + mat + " 2>&1");
    ASSERT_EQ(byMat.status, 0) << byMat.output;
    EXPECT_EQ(byMat.output, byCsv.output);

    const std::map<std::string, Loaded> loaded = LoadInOctave(mat);
    const Csv table = ReadCsv(csv);
    EXPECT_EQ(table.rows.size(), 1u + 400u + 800u);  // one row per sync pulse and the last state
    ExpectColumnsAsTheCsv(loaded, table);
    EXPECT_EQ(loaded.at("motor_enable").type, "int32");
    const double seconds = 1.0, phi0 = -0.03;
    const std::uint32_t seed = 5;
    const std::uint64_t jitter = 100;
    EXPECT_EQ(loaded.at("run.seconds").hex, Hex(&seconds, sizeof seconds));
    EXPECT_EQ(loaded.at("run.phi0").hex, Hex(&phi0, sizeof phi0));
    EXPECT_EQ(loaded.at("run.seed").hex, Hex(&seed, sizeof seed));
    EXPECT_EQ(loaded.at("run.jitter_us").hex, Hex(&jitter, sizeof jitter));
    const std::string summary = byMat.output.substr(0, byMat.output.find('\n'));
    EXPECT_EQ(loaded.at("run.summary").hex, Hex(summary.data(), summary.size()));
    std::remove(csv.c_str());
    std::remove(mat.c_str());
}

}  // namespace
}  // namespace halvik::test
