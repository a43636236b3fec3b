// halvik-sim --timing-from's reading of a release timing file, on arbitrary
// bytes: half of the inputs are taken as they are, the other half after a
// whole file's header ("halvik release timing 1", the period, a tick count
// from the input) so that the tick lines are reached. Whatever the bytes,
// the reading ends with a timing the runs can take - each tick skipped or
// from 0 to 1 s late, at least 800 releases, as many ticks as the file
// counts - that the file's writer gives back byte for byte (but for the
// period's spelling), or with one line and the caller's vector as it was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lockstep/LockStep.h"
#include "lockstep/MeasuredTiming.h"
#include "lockstep/TimingFile.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "the timing file's reading %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes;
    if (size > 0 && (data[0] & 1)) {
        const unsigned ticks = size > 2 ? (data[1] << 8 | data[2]) : 0;
        bytes = "halvik release timing 1\nperiod-ns 1250000\nticks " + std::to_string(ticks) + "\n";
        if (size > 3) bytes.append(reinterpret_cast<const char*>(data + 3), size - 3);
    } else if (size > 0) {
        bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    std::vector<std::int64_t> late{7};
    std::string error;
    if (!lockstep::ParseTimingFile(bytes.data(), bytes.size(), &late, &error)) {
        if (error.empty() || error.find('\n') != std::string::npos) Fail("refused in other than one line");
        if (late != std::vector<std::int64_t>{7}) Fail("refused but changed the caller's vector");
        return 0;
    }
    if (!lockstep::CheckTiming(late).empty()) Fail("gave a timing it would refuse");
    if (late.empty() || late.size() > lockstep::kMaxTimingTicks) Fail("gave a number of ticks no file holds");
    for (std::int64_t l : late)
        if (l != lockstep::kSkippedTick && (l < 0 || l > lockstep::kMaxLatenessNs)) Fail("gave a lateness out of range");
    // The writer's text is the one spelling of a timing, but for the period,
    // which may be the loop's within 1 %: what was taken is it.
    const std::size_t first = bytes.find('\n');
    const std::size_t second = bytes.find('\n', first + 1);
    const std::string spelt = bytes.substr(0, first + 1) + "period-ns 1250000" + bytes.substr(second);
    std::string why;
    if (lockstep::TimingFileText(late, &why) != spelt) Fail("took a file its writer would not write");
    return 0;
}
