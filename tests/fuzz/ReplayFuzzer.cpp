// The replay (halvik-sim --replay) driven by a box's bytes. Two kinds of
// input, chosen by the first byte: even, the rest is the file as it stands;
// odd, the rest edits a small box that replays as recorded - the last cycles
// of a short lock-step run, recorded once when the harness starts - in
// (offset, byte) pairs, three bytes and one each, the offset taken modulo
// the file's length; its checksums are then made right again, so that the
// edits reach the replay as what a box says rather than as damage. Whatever
// the box says, the replay must end, with status 0 (identical), 1 (diverged)
// or 2 (no whole box, or a box it cannot run), and one line; a hang is
// libFuzzer's -timeout. Another law on the same box's inputs (--replay with
// --law) must end too: with its report, whose figures are numbers that no
// difference can make negative or not a number, or with one line saying why
// it could not compare.
#include <unistd.h>

#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "blackbox/BoxReader.h"
#include "lockstep/Counterfactual.h"
#include "lockstep/LockStep.h"
#include "lockstep/Replay.h"
#include "tests/blackbox/BoxBuilder.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::uint32_t kSlots = 6;  // cycles the small box holds

[[noreturn]] void Fail(const char* what, const std::string& line = "") {
    std::fprintf(stderr, "the replay %s %s\n", what, line.c_str());
    std::abort();
}

// The last kSlots cycles of a short recorded run, in a box of their own.
Bytes SmallRecordedBox() {
    lockstep::Scenario scenario;
    scenario.seconds = 0.05;
    scenario.boxPath = "/tmp/fuzz-replay-" + std::to_string(getpid()) + ".blackbox";
    lockstep::RunLockStep(scenario);
    std::ifstream file(scenario.boxPath, std::ios::binary);
    const Bytes recorded{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::remove(scenario.boxPath.c_str());
    blackbox::Box box;
    std::string error;
    if (!blackbox::ParseBox(recorded.data(), recorded.size(), &box, &error) || box.cycles.size() < kSlots) {
        Fail("harness could not record its box:", error);
    }
    Bytes small(blackbox::FileBytes(kSlots), 0);
    blackbox::Header& h = halvik::test::HeaderOf(small);
    h = box.header;
    h.slots = kSlots;
    // Without the other threads' ring: its records fall before these cycles
    // (the set-up's), and the edits belong on the cycles.
    h.othersOffset = 0;
    h.othersSlots = 0;
    h.otherBytes = 0;
    for (std::size_t i = box.cycles.size() - kSlots; i < box.cycles.size(); ++i) {
        const blackbox::Cycle c = box.cycles[i];
        halvik::test::SlotOf(small, (c.begin - 1) % kSlots) = c;
    }
    halvik::test::Seal(small);
    return small;
}

const Bytes& Template() {
    static const Bytes bytes = [] {
        Bytes small = SmallRecordedBox();
        blackbox::Box box;
        std::string error;
        if (!blackbox::ParseBox(small.data(), small.size(), &box, &error)) Fail("harness's box is refused:", error);
        const lockstep::ReplayResult r = lockstep::Replay(box, {});
        if (r.outcome != lockstep::ReplayResult::Outcome::kIdentical) {
            Fail("of the harness's own box is not identical:", lockstep::ReplayLine(r));
        }
        return small;
    }();
    return bytes;
}

// Another law on the box's inputs: a report whose figures hold, or one line.
void CheckCounterfactual(const blackbox::Box& box) {
    const lockstep::CounterfactualResult r = lockstep::Counterfactual(box, {}, "poles=7");
    if (!r.error.empty()) {
        if (r.error.find('\n') != std::string::npos) Fail("with --law said not one line:", r.error);
        return;
    }
    for (const lockstep::CommandDifference* d : {&r.aCmd, &r.iCmd, &r.motorVolts}) {
        if (!(d->largest >= 0.0) || !(d->Rms() >= 0.0) || d->cycles + r.notNumbers != r.cycles)
            Fail("with --law gave a difference that is no figure:", std::to_string(d->largest));
    }
    if (r.cutOut != lockstep::CutOut::kNone && (r.cutSequence < r.firstSequence || r.cutSequence > r.lastSequence))
        Fail("with --law found a cut-out outside the cycles compared:", std::to_string(r.cutSequence));
    const std::string text = lockstep::CounterfactualText(box, r);
    std::size_t lines = 0;
    for (const char c : text) {
        if (c == '\n') ++lines;
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) Fail("with --law printed a control character:", text);
    }
    if (lines < 6 || lines > 7 || text.back() != '\n') Fail("with --law printed no whole report:", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)Template();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvik::fuzz::FuzzInput in(data, size);
    Bytes file;
    if ((in.Byte() & 1) == 0) {
        std::size_t taken;
        const std::uint8_t* rest = in.Bytes(size, &taken);
        file.assign(rest, rest + taken);
    } else {
        file = Template();
        while (!in.Empty()) {
            const std::size_t offset = (static_cast<std::size_t>(in.Byte()) << 16 | in.Byte() << 8 | in.Byte());
            file[offset % file.size()] = in.Byte();
        }
        halvik::test::Seal(file);
    }
    blackbox::Box box;
    std::string error;
    int status = 2;
    std::string line;
    if (blackbox::ParseBox(file.data(), file.size(), &box, &error)) {
        const lockstep::ReplayResult r = lockstep::Replay(box, {});
        line = lockstep::ReplayLine(r);
        status = r.outcome == lockstep::ReplayResult::Outcome::kIdentical  ? 0
                 : r.outcome == lockstep::ReplayResult::Outcome::kDiverged ? 1
                                                                           : 2;
        CheckCounterfactual(box);
    } else {
        line = error;
    }
    if (status < 0 || status > 2) Fail("ended with status", std::to_string(status));
    if (line.empty() || line.find('\n') != std::string::npos) Fail("said not one line:", line);
    return 0;
}
