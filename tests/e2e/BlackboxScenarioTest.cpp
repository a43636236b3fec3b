// The flight recorder end to end: the built controller balancing on the
// simulated rig with a stream client watching, until the controller stops
// itself or is killed outright. The box it leaves must say how the run ended,
// hold exactly what the stream sent in its last seconds, and replay
// identically in halvik-sim. Recording costs the loop's threads no page
// fault, whatever the kernel writes back, and a file that is no box is
// refused and left as it was.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/BoxReader.h"
#include "tests/blackbox/BoxBuilder.h"
#include "blackbox/BoxRing.h"
#include "tests/e2e/Checks.h"
#include "tests/e2e/HalvikProcess.h"
#include "tests/e2e/StreamClient.h"
#include "tests/support/FileKinds.h"
#include "tests/support/RunCommand.h"

namespace halvik::e2e {
namespace {

// The command with its standard error beside its output.
test::CommandOutcome RunCommand(const std::string& command) { return test::RunCommand(command + " 2>&1"); }

// The stream's four signals of each row of the CSV that halvik-blackbox
// writes, as they read back; `partial` counts the rows of a cycle that ended
// the run (left out: they sent no record).
std::vector<Record> CsvRecords(const std::string& csv, int* partial) {
    std::ifstream file(csv);
    std::string line;
    std::getline(file, line);
    std::vector<std::string> names;
    std::istringstream header(line);
    for (std::string name; std::getline(header, name, ',');) names.push_back(name);
    std::vector<std::size_t> at;
    for (const char* name : {"aCmd", "genMomentum", "pos", "phi", "whole"})
        at.push_back(static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin()));
    std::vector<Record> rows;
    *partial = 0;
    while (std::getline(file, line)) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        if (at[4] >= cells.size() || cells[at[4]] != "1") {
            ++*partial;
            continue;
        }
        Record r{};
        for (int i = 0; i < 4; ++i) r[static_cast<std::size_t>(i)] = at[static_cast<std::size_t>(i)] < cells.size() ? std::strtod(cells[at[static_cast<std::size_t>(i)]].c_str(), nullptr) : 0.0;
        rows.push_back(r);
    }
    return rows;
}

// The last `count` records the client received must be rows of the box in
// the same order, the last of them at row `lastRow`, and consecutive rows
// but where the stream gave way: its queue keeps the newest records when its
// task falls behind on a loaded machine, and the records it dropped are rows
// the client never saw. Returns the rows the stream did not deliver.
std::size_t ExpectInOrder(const std::vector<Record>& received, const std::vector<Record>& rows, std::size_t count,
                          std::size_t lastRow) {
    EXPECT_GE(received.size(), count);
    EXPECT_GE(lastRow + 1, count);
    if (received.size() < count || lastRow + 1 < count) return 0;
    std::size_t row = lastRow;
    std::size_t skipped = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const Record& r = received[received.size() - 1 - k];
        // A gap is never longer than the stream's queue.
        std::size_t gap = 0;
        while (rows[row] != r && gap < 256 && row > 0) {
            --row;
            ++gap;
        }
        EXPECT_EQ(rows[row], r) << "the stream's record " << k << " before its last is not in the box";
        if (rows[row] != r) return skipped;
        skipped += gap;
        if (row == 0) break;
        --row;
    }
    return skipped;
}

// Where the stream's last record is among the box's rows: its last
// occurrence. rows.size() when it is not there.
std::size_t RowOf(const std::vector<Record>& rows, const Record& record) {
    for (std::size_t i = rows.size(); i-- > 0;)
        if (rows[i] == record) return i;
    return rows.size();
}

// The minor page faults of each of the loop's threads of process `pid` so
// far: minflt, the 8th field after the ")" that closes the thread's name.
std::map<std::string, long> LoopThreadFaults(pid_t pid) {
    std::map<std::string, long> faults;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (tasks == nullptr) return faults;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::string name;
        std::getline(std::ifstream(dir + "/" + entry->d_name + "/comm"), name);
        if (name != "SampleLoop body" && name != "SampleLoop ctl") continue;
        std::string stat;
        std::getline(std::ifstream(dir + "/" + entry->d_name + "/stat"), stat);
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string field;
        for (int i = 0; i < 8; ++i) fields >> field;
        faults[name] = std::atol(field.c_str());
    }
    ::closedir(tasks);
    return faults;
}

class BlackboxScenario : public ::testing::Test {
protected:
    void SetUp() override { box_ = TempPath("box") + ".blackbox"; }
    void TearDown() override {
        // A run the harness killed leaves its ring in memory: into the box
        // with it, which a failure keeps to look at.
        std::string note;
        blackbox::CompleteBox(box_, &note);
        if (!HasFailure()) {
            std::remove(box_.c_str());
            std::remove((box_ + ".csv").c_str());
        }
    }

    // Balancing, watched by `client`, the motor on.
    void StartBalancing(HalvikProcess& halvik, StreamClient& client) {
        ASSERT_TRUE(halvik.WaitFor("camera is ON.", 20s)) << halvik.Output();
        std::this_thread::sleep_for(500ms);
        halvik.Send("m");
        ASSERT_TRUE(halvik.WaitFor("motor is ON.")) << halvik.Output();
        ASSERT_TRUE(client.Connected());
    }

    std::string box_;
};

TEST_F(BlackboxScenario, ARunTheControllerStopsLeavesABoxThatNamesTheEndAndHoldsWhatTheStreamSent) {
    HalvikProcess halvik({{"HALVIK_RIG_FAULT", "vision-drop"}, {"HALVIK_RIG_FAULT_AFTER_MS", "6000"},
                          {"HALVIK_BLACKBOX", box_}, {"HALVIK_BLACKBOX_SECONDS", "4"}});
    StreamClient client;
    StartBalancing(halvik, client);
    ASSERT_TRUE(halvik.WaitFor("Error: Object lost - ", 30s)) << halvik.Output();
    const int status = halvik.WaitExit();
    ASSERT_EQ(ExitCode(status), 0) << halvik.Output();
    std::this_thread::sleep_for(300ms);  // the client's last reads
    const std::vector<Record> received = client.Records();

    const test::CommandOutcome summary = RunCommand(std::string(HALVIK_BLACKBOX_BINARY) + " " + box_);
    ASSERT_EQ(summary.status, 0) << summary.output;
    const std::string first = summary.output.substr(0, summary.output.find('\n'));
    EXPECT_EQ(first.rfind("Ended: exit status 0: \"Error: Object lost - ", 0), 0u) << summary.output;

    const test::CommandOutcome csv = RunCommand(std::string(HALVIK_BLACKBOX_BINARY) + " " + box_ + " --csv " + box_ + ".csv");
    ASSERT_EQ(csv.status, 0) << csv.output;
    int partial = 0;
    const std::vector<Record> rows = CsvRecords(box_ + ".csv", &partial);
    // 4 s at 800 Hz: the cycle that ended the run (no record of its own on
    // the stream) and the whole cycles before it.
    EXPECT_EQ(partial, 1);
    ASSERT_EQ(rows.size(), 3199u);
    ASSERT_FALSE(received.empty());
    // The stream's last record is the last whole cycle's.
    const std::size_t last = RowOf(rows, received.back());
    ASSERT_EQ(last, rows.size() - 1);
    // Its last 3 s, record for record; the rows between records are those
    // the stream dropped.
    const std::size_t dropped = ExpectInOrder(received, rows, 2400, last);
    std::printf("rows the stream did not deliver: %zu\n", dropped);

    const test::CommandOutcome replay = RunCommand(std::string(HALVIK_SIM_BINARY) + " --replay " + box_);
    EXPECT_EQ(replay.status, 0) << replay.output;
    EXPECT_EQ(replay.output.rfind("identical: 3199 cycles", 0), 0u) << replay.output;
}

// The console switches the enable line in the middle of the loop's cycles,
// three thousand times as fast as it reads the lines, and the shutdown and
// the exit handlers write the motor's lines last: the replay is identical,
// and the box names those last writes, by their thread.
TEST_F(BlackboxScenario, ABurstOfMReplaysIdenticallyAndTheBoxNamesTheLastWritesOfTheMotorsLines) {
    HalvikProcess halvik({{"HALVIK_BLACKBOX", box_}, {"HALVIK_BLACKBOX_SECONDS", "4"}});
    StreamClient client;
    StartBalancing(halvik, client);
    std::string burst;
    for (int i = 0; i < 2999; ++i) burst += "m\n";
    halvik.Send(burst + "m");
    std::this_thread::sleep_for(1s);
    halvik.Send("q");
    halvik.WaitExit(20s);

    const test::CommandOutcome replay = RunCommand(std::string(HALVIK_SIM_BINARY) + " --replay " + box_);
    EXPECT_EQ(replay.status, 0) << replay.output;
    EXPECT_EQ(replay.output.rfind("identical: ", 0), 0u) << replay.output;
    EXPECT_NE(replay.output.find("\nmotor left safe: MOTOR_CMD 0 V (code 2048) by "), std::string::npos)
        << replay.output;
    const test::CommandOutcome summary = RunCommand(std::string(HALVIK_BLACKBOX_BINARY) + " " + box_);
    EXPECT_NE(summary.output.find("Last writes: MOTOR_CMD 0 V (code 2048) by "), std::string::npos) << summary.output;
    EXPECT_NE(summary.output.find("MOTOR_ENABLE low (0x00 to port 0x304) by "), std::string::npos) << summary.output;
    EXPECT_NE(summary.output.find("the motor was left safe"), std::string::npos) << summary.output;
}

// The ring stays in memory after the kill; halvik-blackbox completes the
// box from it. The box's file as the kill left it is what a power loss
// leaves: the copier's, all but about the last second.
TEST_F(BlackboxScenario, AKillWhileBalancingLeavesABoxThatReachesTheStreamsLastRecord) {
    // A box longer than the copy can fall behind, so that the copy's
    // newest cycle is still in the ring.
    HalvikProcess halvik({{"HALVIK_BLACKBOX", box_}, {"HALVIK_BLACKBOX_SECONDS", "8"}});
    StreamClient client;
    StartBalancing(halvik, client);
    std::this_thread::sleep_for(5s);
    halvik.Signal(SIGKILL);
    ASSERT_EQ(TermSignal(halvik.WaitExit()), SIGKILL);
    std::this_thread::sleep_for(300ms);
    const std::vector<Record> received = client.Records();

    blackbox::Box copy;
    std::string error;
    ASSERT_TRUE(blackbox::ReadBox(box_, &copy, &error)) << error;
    const test::CommandOutcome summary = RunCommand(std::string(HALVIK_BLACKBOX_BINARY) + " " + box_);
    EXPECT_EQ(summary.status, 0) << summary.output;
    EXPECT_EQ(summary.output.rfind("Ended: no end record", 0), 0u) << summary.output;
    EXPECT_NE(summary.output.find("The run left its ring behind: copied into this file now, and removed."),
              std::string::npos)
        << summary.output;

    blackbox::Box box;
    ASSERT_TRUE(blackbox::ReadBox(box_, &box, &error)) << error;
    EXPECT_FALSE(box.ended);
    std::vector<Record> rows;
    for (const blackbox::Cycle& c : box.cycles) rows.push_back({c.state.aCmd, c.state.genMomentum, c.state.pos, c.state.phi});
    ASSERT_GE(rows.size(), 3000u);
    ASSERT_FALSE(received.empty());
    const std::size_t last = RowOf(rows, received.back());
    ASSERT_LT(last, rows.size()) << "the stream's last record is not in the box";
    const std::size_t dropped = ExpectInOrder(received, rows, 1000, last);
    std::printf("rows the stream did not deliver: %zu\n", dropped);

    // The copy: the same cycles, up to a second or two before the kill
    // (its copier runs once a second, at low priority on a loaded machine).
    ASSERT_FALSE(copy.cycles.empty());
    const std::uint64_t behind = box.cycles.back().begin - copy.cycles.back().begin;
    std::printf("the copy was %.2f s behind the ring\n", static_cast<double>(behind) / kTicksPerSecond);
    EXPECT_LE(behind, static_cast<std::uint64_t>((kSanitizedBuild ? 5 : 3) * kTicksPerSecond));
    const blackbox::Cycle newestCopied = copy.cycles.back();
    const std::uint64_t at = newestCopied.begin - box.cycles.front().begin;
    ASSERT_LT(at, box.cycles.size());
    const blackbox::Cycle inRing = box.cycles[at];
    EXPECT_EQ(std::memcmp(&inRing, &newestCopied, sizeof newestCopied), 0);
}

// The kernel writes a file's dirty pages back now and then, and each
// writeback protects them again; sync does it at once. The ring is where no
// writeback reaches: the loop's threads fault no page after start-up, while
// the box's file on disk is written and synced over and over.
TEST_F(BlackboxScenario, TheLoopsThreadsTakeNoPageFaultWhileTheKernelWritesTheBoxBack) {
    HalvikProcess halvik({{"HALVIK_BLACKBOX", box_}});
    StreamClient client;
    StartBalancing(halvik, client);
    std::this_thread::sleep_for(2s);
    const std::map<std::string, long> before = LoopThreadFaults(halvik.Pid());
    ASSERT_EQ(before.size(), 2u) << "the loop's threads are not both there";
    for (int i = 0; i < 12; ++i) {
        ::sync();
        std::this_thread::sleep_for(5s);
    }
    const std::map<std::string, long> after = LoopThreadFaults(halvik.Pid());
    // A sanitizer's runtime faults pages of its own on these threads (the
    // address sanitizer maps its stack frames for use-after-return as they
    // are first needed: some 30 on the control thread in 60 s); a ring that
    // writeback protects faults some 600 times a second after each sync.
    const long allowed = kSanitizedBuild ? 100 : 0;
    for (const auto& [name, faults] : before) {
        EXPECT_LE(after.at(name) - faults, allowed) << name << ": minor faults after start-up";
        std::printf("%s: %ld minor faults at start-up, %ld after 60 s\n", name.c_str(), faults, after.at(name));
    }
    halvik.Send("q");
    ASSERT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
    blackbox::Box box;
    std::string error;
    ASSERT_TRUE(blackbox::ReadBox(box_, &box, &error)) << error;
    EXPECT_TRUE(box.ended);
    // A full ring: 10 s of cycles. The loop runs on through the exit's last
    // copy, and the cycle it was writing then is left out as half written.
    EXPECT_GE(box.cycles.size(), 7999u);
    EXPECT_LE(box.cycles.size(), 8000u);
}

// Given a file that is no box, the controller says so in one line, runs
// without its recorder and leaves the file as it was.
TEST_F(BlackboxScenario, AControllerGivenAFileThatIsNoBoxRunsWithoutItsRecorderAndLeavesTheFile) {
    for (const test::FileKind& kind : test::kForeignFiles) {
        const std::string name = kind.name;
        if (name != "character device" && name != "text file") continue;
        SCOPED_TRACE(name);
        const std::string path = TempPath("foreign");
        if (!kind.make(path, path + ".target")) {
            std::printf("%s: cannot be made here, not tried\n", kind.name);
            continue;
        }
        const test::FileSnapshot before = test::Snapshot(path);
        {
            HalvikProcess halvik({{"HALVIK_BLACKBOX", path}});
            EXPECT_TRUE(halvik.WaitFor("halvik: the flight recorder is off: " + path + " is " + kind.said))
                << halvik.Output();
            ASSERT_TRUE(halvik.WaitFor("camera is ON.", 20s)) << halvik.Output();
            halvik.Send("q");
            EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
        }
        EXPECT_TRUE(test::Snapshot(path) == before);
        std::remove(path.c_str());
    }
}

// A box of a run without the camera, changed to say that each cycle took a
// frame of 128 bytes from the vision link: the replay feeds them into its
// link, the replayed cycles take none (the camera is off), and the replay
// says so at the first of them. It never waits on its own link, however
// many such frames the box holds.
TEST_F(BlackboxScenario, FramesTheReplayedCyclesDoNotTakeAreADivergenceNotAWait) {
    HalvikProcess halvik({{"HALVIK_RIG_VISION", "0"}, {"HALVIK_BLACKBOX", box_}, {"HALVIK_BLACKBOX_SECONDS", "2"}});
    std::this_thread::sleep_for(3s);
    halvik.Signal(SIGKILL);
    ASSERT_EQ(TermSignal(halvik.WaitExit()), SIGKILL) << halvik.Output();
    // The killed run's cycles are in its ring in memory until the box is
    // completed from it: completed first, so that the replay's own
    // completion leaves the changes below in place.
    std::string note;
    ASSERT_EQ(blackbox::CompleteBox(box_, &note), blackbox::RingOutcome::kCompleted) << note;

    std::ifstream in(box_, std::ios::binary);
    std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GE(bytes.size(), blackbox::FileBytes(1600));
    const std::uint32_t slots = test::HeaderOf(bytes).slots;
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        blackbox::Cycle& c = test::SlotOf(bytes, slot);
        if (c.begin == 0 || c.begin != c.end) continue;  // not written, or cut by the kill
        ASSERT_EQ(c.flags & (blackbox::kCamera | blackbox::kFrame), 0u);
        c.flags |= blackbox::kFrame;
        c.recvResult = 128;
    }
    test::Seal(bytes);
    std::ofstream(box_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    blackbox::Box box;
    std::string error;
    ASSERT_TRUE(blackbox::ReadBox(box_, &box, &error)) << error;
    const std::string second = std::to_string(box.cycles[1].tick);
    const test::CommandOutcome replay =
        RunCommand("timeout 60 " + std::string(HALVIK_SIM_BINARY) + " --replay " + box_ + " 2>&1");
    EXPECT_EQ(replay.status, 1) << replay.output;
    // The divergence first; the line on the motor's last writes follows.
    EXPECT_EQ(replay.output.rfind("first divergence at tick " + second +
                                      ": vision frame recorded received, replayed 128 bytes left unread\n",
                                  0),
              0u)
        << replay.output;
}

}  // namespace
}  // namespace halvik::e2e
