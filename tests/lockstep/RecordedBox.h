// Boxes recorded by lock-step runs, as their files' bytes, for the tests of
// what reads them back (the replay, another law on the recorded inputs).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "blackbox/BoxReader.h"
#include "lockstep/LockStep.h"
#include "tests/blackbox/BoxBuilder.h"

namespace halvik::test {

using Bytes = std::vector<unsigned char>;

// The file of the box a lock-step run of `scenario` recorded, and how the
// run ended.
inline Bytes RecordedBox(lockstep::Scenario scenario, lockstep::RunResult* run = nullptr) {
    scenario.boxPath = ::testing::TempDir() + "recorded-" + std::to_string(getpid()) + ".blackbox";
    const lockstep::RunResult result = lockstep::RunLockStep(scenario);
    EXPECT_NE(result.ending, lockstep::Ending::kFailed) << result.message;
    if (run != nullptr) *run = result;
    std::ifstream file(scenario.boxPath, std::ios::binary);
    Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::remove(scenario.boxPath.c_str());
    return bytes;
}

// The box in `bytes`, which outlive it.
inline blackbox::Box BoxOf(const Bytes& bytes) {
    blackbox::Box box;
    std::string error;
    EXPECT_TRUE(blackbox::ParseBox(bytes.data(), bytes.size(), &box, &error)) << error;
    return box;
}

// The file with the `index`th cycle it holds (oldest first) changed, its
// checksums made right: what the box says, not a damaged file.
inline Bytes WithCycle(const Bytes& file, std::size_t index, const std::function<void(blackbox::Cycle&)>& change) {
    Bytes bytes = file;
    const blackbox::Box box = BoxOf(file);
    change(SlotOf(bytes, (box.cycles[index].begin - 1) % box.header.slots));
    Seal(bytes);
    return bytes;
}

}  // namespace halvik::test
