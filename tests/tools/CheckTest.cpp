// halvik-check: the machine's facts as the kernel writes them, the verdict
// each set of facts gives, and the program as a user runs it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/check/Assessment.h"
#include "tools/check/Machine.h"
#include "tests/support/FileKinds.h"
#include "tests/support/RunCommand.h"

namespace halvik::check {
namespace {

namespace fs = std::filesystem;

TEST(CheckParse, CpuListsAndMasks) {
    using Set = std::set<int>;
    EXPECT_EQ(ParseCpuList("0-2,5\n"), (Set{0, 1, 2, 5}));
    EXPECT_EQ(ParseCpuList("3"), (Set{3}));
    EXPECT_EQ(ParseCpuList(""), Set{});
    // The parse keeps what it can read: the reversed range 4-2 and the non-number x are dropped,
    // while 7 survives, so one bad item does not empty the whole list.
    EXPECT_EQ(ParseCpuList("4-2,x,7"), (Set{7}));
    EXPECT_EQ(ParseCpuList("1,3-3"), (Set{1, 3}));  // a range of one CPU
    // A mask is hexadecimal with the lowest CPU in the lowest bit, so f (binary 1111) gives CPUs 0
    // to 3, and a trailing newline is tolerated as in the list form.
    EXPECT_EQ(ParseCpuMask("f\n"), (Set{0, 1, 2, 3}));
    // The lowest CPUs are in the last word.
    EXPECT_EQ(ParseCpuMask("00000001,00000008"), (Set{3, 32}));
    // Hex digits are read in either case: 0xAC is binary 10101100, whose set bits are 2, 3, 5 and
    // 7.
    EXPECT_EQ(ParseCpuMask("Ac"), (Set{2, 3, 5, 7}));
    // Unlike the list form, a mask with any non-hex digit gives no CPUs at all rather than a
    // partial set.
    EXPECT_EQ(ParseCpuMask("zz"), Set{});
}

// Builds a fake machine under a temporary root laid out like /sys and /proc, which the readers
// take as a path prefix; each test writes only the files it needs, and every file it leaves out
// shows the reader's default for that fact.
class FakeTree : public ::testing::Test {
protected:
    // Parent directories are created first, and an existing file is truncated, so a test can
    // rewrite a fact between reads.
    void Write(const std::string& path, const std::string& text) {
        fs::create_directories((root / path).parent_path());
        std::ofstream(root / path) << text;
    }
    void TearDown() override { fs::remove_all(root); }
    // The process id keeps two test processes running at once out of each other's trees; TearDown
    // removes the tree after every test, so each test starts empty.
    const fs::path root = fs::temp_directory_path() / ("check-test-" + std::to_string(::getpid()));
};

TEST_F(FakeTree, CpuFactsOfTheLoopsCpu) {
    // Both CPU 2 and CPU 3 fall in this list, but only CPU 3 is in nohz_full, so the two reads
    // below differ in that one flag.
    Write("sys/devices/system/cpu/isolated", "2-3\n");
    Write("sys/devices/system/cpu/nohz_full", "3\n");
    // Only CPU 3 gets a governor and a siblings list; CPU 2 has neither file, so it reads as an
    // empty governor and no siblings.
    Write("sys/devices/system/cpu/cpu3/cpufreq/scaling_governor", "powersave\n");
    Write("sys/devices/system/cpu/cpu3/topology/thread_siblings_list", "1,3\n");
    // The mask 7 covers CPUs 0 to 2, so new interrupts may land on CPU 2 but not on CPU 3.
    Write("proc/irq/default_smp_affinity", "7\n");
    // Which IRQs count as on a CPU follows each IRQ's smp_affinity_list, not the counts in this
    // table: CPU 2 gets IRQs 16 and 27 with zero counts on it, and the LOC row, which has no
    // affinity file, is never listed.
    Write("proc/interrupts",
          "           CPU0       CPU1       CPU2       CPU3\n"
          "  0:         31          0          0          0  IO-APIC   2-edge      timer\n"
          " 16:          0          0          0        804  IO-APIC  16-fasteoi   ehci_hcd:usb1\n"
          " 27:       9000          0          0          0  PCI-MSI 32768-edge      enp0s1\n"
          "LOC:       1000       1000       1000       1000   Local timer interrupts\n");
    Write("proc/irq/0/smp_affinity_list", "0\n");
    Write("proc/irq/16/smp_affinity_list", "0-3\n");
    Write("proc/irq/27/smp_affinity_list", "0-2\n");

    // An entry names the IRQ by its number and the last word of its row, as in "16 ehci_hcd:usb1";
    // IRQ 0 is pinned to CPU 0 and IRQ 27 to CPUs 0 to 2, so only 16 reaches CPU 3.
    const CpuFacts three = ReadCpuFacts(root.string(), 3);
    EXPECT_TRUE(three.isolated);
    EXPECT_TRUE(three.nohzFull);
    EXPECT_EQ(three.governor, "powersave");
    EXPECT_EQ(three.siblings, (std::set<int>{1, 3}));
    EXPECT_TRUE(three.irqsReadable);
    EXPECT_EQ(three.irqsOnCpu, std::vector<std::string>{"16 ehci_hcd:usb1"});
    EXPECT_FALSE(three.defaultIrqAffinityHasCpu);

    const CpuFacts two = ReadCpuFacts(root.string(), 2);
    EXPECT_TRUE(two.isolated);
    EXPECT_FALSE(two.nohzFull);
    EXPECT_EQ(two.governor, "");
    EXPECT_TRUE(two.siblings.empty());
    EXPECT_EQ(two.irqsOnCpu, (std::vector<std::string>{"16 ehci_hcd:usb1", "27 enp0s1"}));
    EXPECT_TRUE(two.defaultIrqAffinityHasCpu);

    // The throttling files are written only now; the CPU reads above never needed them.
    Write("proc/sys/kernel/sched_rt_runtime_us", "950000\n");
    Write("proc/sys/kernel/sched_rt_period_us", "1000000\n");
    const Throttling t = ReadThrottling(root.string());
    EXPECT_TRUE(t.known);
    EXPECT_EQ(t.runtimeUs, 950000);
    EXPECT_EQ(t.periodUs, 1000000);
}

// A task's stat line as the kernel writes it, fields 1 to 41 and a few more:
// the flags (9), the real-time priority (40) and the policy (41) set.
std::string Stat(int tid, const std::string& name, int ppid, unsigned long flags, int priority, int policy) {
    // Fields 1 to 4 are the id, the name in parentheses, the state and the parent id, and the loop
    // fills fields 5 to 44, so the line has 44 fields. The name goes in unescaped, so a name
    // holding parentheses yields a line with more than one ')'.
    std::string line = std::to_string(tid) + " (" + name + ") S " + std::to_string(ppid);
    for (int field = 5; field <= 44; ++field) {
        const std::string value = field == 9    ? std::to_string(flags)
                                  : field == 40 ? std::to_string(priority)
                                  : field == 41 ? std::to_string(policy)
                                                : "0";
        line += " " + value;
    }
    return line + "\n";
}

TEST_F(FakeTree, RealtimeThreadsThatMayRunOnTheCpu) {
    struct Task {
        // Threads of one process share its pid directory and are told apart by tid; ppid is what
        // links a started process back to the one that started it.
        int pid, tid, ppid;
        const char* name;
        unsigned long flags;
        int priority, policy;
        // Cpus_allowed is always written as f (all four CPUs), so which CPU a thread may run on
        // can only come from this list: thread 104, FIFO on 0-2, is left out for CPU 3 although
        // the mask would include it.
        const char* cpus;
    };
    const Task tasks[] = {
        {100, 100, 1, "halvik", 0, 0, 0, "0-3"},                  // the process itself: OTHER
        {100, 103, 1, "SampleLoop ctl", 0, 60, 1, "3"},           // FIFO on CPU 3: named
        {100, 104, 1, "MatlabNet Task", 0, 14, 1, "0-2"},         // FIFO elsewhere
        {200, 200, 1, "a (b) c", 0, 10, 2, "0-3"},                // RR, a name with parentheses: named
        {300, 300, 1, "sched_ext", 0, 0, 6, "3"},                 // DEADLINE: named
        {18, 18, 2, "migration/3", 0x00200000, 99, 1, "3"},       // a kernel thread
        {400, 400, 1, "halvik-check", 0, 60, 1, "3"},             // its own
        {410, 410, 400, "sh", 0, 0, 0, "0-3"},                    // started by it
        {411, 411, 410, "cyclictest", 0, 60, 1, "3"},             // and under that
        {500, 500, 1, "batch", 0, 0, 3, "3"},                     // BATCH
    };
    for (const Task& t : tasks) {
        const std::string process = "proc/" + std::to_string(t.pid);
        const std::string stat = Stat(t.tid, t.name, t.ppid, t.flags, t.priority, t.policy);
        // Only a main thread, whose tid is its pid, gets the process-level stat, which is where
        // the process name in each description comes from: thread 103 is described under process
        // 100, "halvik".
        if (t.pid == t.tid) Write(process + "/stat", stat);
        Write(process + "/task/" + std::to_string(t.tid) + "/stat", stat);
        Write(process + "/task/" + std::to_string(t.tid) + "/status",
              std::string("Name:\tx\nCpus_allowed:\tf\nCpus_allowed_list:\t") + t.cpus + "\n");
    }
    std::vector<std::string> named;
    // Excluding process 400 also drops 410 and 411, since they descend from it through ppid; the
    // kernel thread, the BATCH task and the OTHER process drop out on their own, leaving 103, 200
    // and 300.
    for (const RealtimeThread& t : ReadRealtimeThreads(root.string(), 3, {400})) named.push_back(Describe(t));
    // Sorted because the order of directory entries is not fixed.
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, (std::vector<std::string>{"a (b) c 200 (thread 200 \"a (b) c\", RR 10)",
                                               "halvik 100 (thread 103 \"SampleLoop ctl\", FIFO 60)",
                                               "sched_ext 300 (thread 300 \"sched_ext\", DEADLINE 0)"}));
    // On CPU 1 only 104 (0-2) and 200 (0-3) may run; every other real-time task here is limited to
    // CPU 3 or excluded.
    EXPECT_EQ(ReadRealtimeThreads(root.string(), 1, {400}).size(), 2u);  // 104 and 200
}

// The kernel's own /proc: a FIFO thread of this process on CPU 0 is found,
// and left out as one of its own.
TEST(CheckMachine, RealtimeThreadOfThisMachine) {
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false, done = false;
    int tid = 0;
    int refused = 0;
    // The thread pins itself to CPU 0 before asking for FIFO priority 1; if pinning fails the
    // policy is not tried, and either error ends up in refused.
    std::thread thread([&] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(0, &cpus);
        sched_param param{};
        param.sched_priority = 1;
        int error = pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus);
        if (error == 0) error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        // The tid and the result are published under the mutex, so the main thread sees them once
        // set turns true.
        std::unique_lock lock(mutex);
        tid = static_cast<int>(::gettid());
        refused = error;
        set = true;
        changed.notify_all();
        // The thread stays alive here until the main thread has read /proc, so its task entry and
        // its FIFO policy are still there to be found.
        changed.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return set; });
    }
    std::vector<RealtimeThread> found;
    // An empty root reads the live /proc; the first read runs only when FIFO was granted, since
    // otherwise there is nothing of ours to find.
    if (refused == 0) found = ReadRealtimeThreads("", 0, {});
    // Passing this process's own pid must drop the thread, as the kernel thread and descendants
    // were dropped in the fake tree.
    const std::vector<RealtimeThread> withoutOwn = ReadRealtimeThreads("", 0, {static_cast<int>(::getpid())});
    {
        // Setting done under the lock and then notifying lets the waiting thread return and be
        // joined.
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    thread.join();
    // The skip comes only after join, since returning with a joinable std::thread would call
    // std::terminate.
    if (refused != 0) GTEST_SKIP() << "FIFO on CPU 0 refused: " << std::strerror(refused);
    const auto ours = [&](const RealtimeThread& t) { return t.tid == tid; };
    const auto it = std::find_if(found.begin(), found.end(), ours);
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->pid, ::getpid());
    EXPECT_EQ(it->policy, "FIFO");
    EXPECT_EQ(it->priority, 1);
    EXPECT_EQ(std::find_if(withoutOwn.begin(), withoutOwn.end(), ours), withoutOwn.end());
}

// A machine that is fit in every respect.
Facts FitMachine() {
    // Every other test of the verdict starts from this machine and changes one fact, so any
    // finding it then gives comes from that fact alone.
    Facts f;
    f.kernelRelease = "6.1.0-rt-amd64";
    f.preemption.model = platform::Preemption::kRealtime;
    f.preemption.source = "/sys/kernel/realtime";
    f.topFifoGranted = true;
    f.rtprioLimit = 99;
    f.memoryLocked = true;
    f.memlockLimitKiB = -1;
    f.throttling = {true, 950000, 1000000};
    f.cpu = 3;
    f.cpuFacts.isolated = true;
    f.cpuFacts.nohzFull = true;
    f.cpuFacts.governor = "performance";
    // A sibling list holding only the CPU itself means it shares its core with no other CPU.
    f.cpuFacts.siblings = {3};
    f.cpuFacts.irqsReadable = true;
    f.measured = true;
    f.periodUs = 1250;
    f.releases = {4, 9, 12, 30, 8000, true};
    return f;
}

TEST(CheckAssess, EachFindingWeighsAsItShould) {
    // The fit machine is not only fit but draws no advice either, so every advice case below is
    // caused by its own change.
    ASSERT_TRUE(Fit(Assess(FitMachine())));
    for (const Finding& f : Assess(FitMachine())) EXPECT_NE(f.weight, Weight::kAdvice) << f.what;

    struct Case {
        const char* name;
        std::function<void(Facts&)> change;
        Weight weight;
        const char* says;  // in the finding's text
    };
    // Worked case: the period is 1250 us, so a worst release of 625 us is exactly 50% of it and
    // weighs against the machine.
    const Case cases[] = {
        {"preemptible, not RT", [](Facts& f) { f.preemption.model = platform::Preemption::kFull; }, Weight::kAgainst,
         "not PREEMPT_RT"},
        {"FIFO 99 refused", [](Facts& f) { f.topFifoGranted = false; }, Weight::kAgainst, "refused"},
        {"memory not lockable", [](Facts& f) { f.memoryLocked = false; }, Weight::kAgainst, "cannot be locked"},
        {"worst release at half the period", [](Facts& f) { f.releases.max = 625; }, Weight::kAgainst, "50%"},
        {"ticks skipped", [](Facts& f) { f.overruns = 2; }, Weight::kAgainst, "skipped"},
        {"not measured", [](Facts& f) { f.measured = false; }, Weight::kAgainst, "could not be measured"},
        {"not isolated", [](Facts& f) { f.cpuFacts.isolated = false; }, Weight::kAdvice, "not isolated"},
        {"ticking", [](Facts& f) { f.cpuFacts.nohzFull = false; }, Weight::kAdvice, "not nohz_full"},
        {"an IRQ on the CPU", [](Facts& f) { f.cpuFacts.irqsOnCpu = {"27 enp0s1"}; }, Weight::kAdvice, "27 enp0s1"},
        {"new IRQs on the CPU", [](Facts& f) { f.cpuFacts.defaultIrqAffinityHasCpu = true; }, Weight::kAdvice,
         "default_smp_affinity"},
        {"powersave", [](Facts& f) { f.cpuFacts.governor = "powersave"; }, Weight::kAdvice, "powersave"},
        {"SMT sibling", [](Facts& f) { f.cpuFacts.siblings = {1, 3}; }, Weight::kAdvice, "CPU 1"},
        {"one CPU", [](Facts& f) { f.cpu = -1; }, Weight::kAdvice, "no CPU of its own"},
    };
    for (const Case& c : cases) {
        Facts facts = FitMachine();
        c.change(facts);
        const std::vector<Finding> findings = Assess(facts);
        bool found = false;
        for (const Finding& f : findings)
            if (f.what.find(c.says) != std::string::npos) {
                found = true;
                EXPECT_EQ(f.weight, c.weight) << c.name << ": " << f.what;
                EXPECT_NE(f.todo.find("docs/lab.md#"), std::string::npos) << c.name << ": " << f.todo;
            }
        EXPECT_TRUE(found) << c.name << ": no finding says \"" << c.says << "\"";
        // Advice alone leaves the machine fit; only a finding against it makes Fit false.
        EXPECT_EQ(Fit(findings), c.weight != Weight::kAgainst) << c.name;
    }
    // A latency against the machine names the other real-time threads on the
    // CPU, once; a latency that leaves the cycle its time does not.
    const std::string other = "halvik-check 4242 (thread 4245 \"timing ctl\", FIFO 60)";
    // The late run skips 3 ticks with a worst release of 900 us, 72% of the 1250 us period; the
    // other run stays at 30 us with no skips, so the other thread must go unnamed there.
    for (const bool late : {true, false}) {
        Facts beside = FitMachine();
        beside.threadsCpu = 3;
        beside.otherRealtimeThreads = {other};
        beside.overruns = late ? 3 : 0;
        beside.releases.max = late ? 900 : 30;
        int named = 0;
        for (const Finding& f : Assess(beside)) {
            if (f.what.find(other) == std::string::npos) continue;
            ++named;
            EXPECT_EQ(f.weight, Weight::kAgainst) << f.what;
            EXPECT_NE(f.what.find("real-time threads of other processes may run on CPU 3"), std::string::npos);
            EXPECT_NE(f.todo.find("off CPU 3"), std::string::npos) << f.todo;
        }
        EXPECT_EQ(named, late ? 1 : 0) << late;
    }
    // Just under half the period still leaves the cycle its time.
    Facts justUnder = FitMachine();
    justUnder.releases.max = 624;
    EXPECT_TRUE(Fit(Assess(justUnder)));
}

// The program: its output and its status.
struct Outcome {
    // Stays -1 until a run's status is filled in.
    int status = -1;
    std::string out;
};

Outcome RunCheck(const std::string& arguments) {
    // Stderr is merged into the output so the error texts that the tests search for are captured
    // with the report.
    const test::CommandOutcome run = test::RunCommand(arguments + " 2>&1");
    return {run.status, run.output};
}

// The verdict line agrees with the status, and every finding against the
// machine says what to do.
void ExpectVerdictMatchesStatus(const Outcome& run) {
    // A run that measured ends with 0 for fit or 1 for not fit; 2 is for refused options and
    // outputs, which are tested separately.
    ASSERT_TRUE(run.status == 0 || run.status == 1) << run.out;
    const char* verdict = run.status == 0 ? "\nverdict: fit" : "\nverdict: not fit";
    EXPECT_NE(run.out.find(verdict), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("release latency (us)"), std::string::npos) << run.out;
    std::size_t at = 0;
    while ((at = run.out.find("\nAGAINST ", at)) != std::string::npos) {
        const std::size_t next = run.out.find('\n', at + 1);
        // The 12 characters are the newline, eight spaces and "-> ", so the line right after each
        // AGAINST line must be its indented advice.
        EXPECT_EQ(run.out.compare(next, 12, "\n        -> "), 0) << run.out.substr(at, 200);
        // The search resumes at that newline, so a following AGAINST line, which begins with it,
        // is still found.
        at = next;
    }
}

TEST(HalvikCheck, GivesAVerdictAndItsStatus) {
    ExpectVerdictMatchesStatus(RunCheck(std::string(HALVIK_CHECK_PATH) + " --seconds 1"));
}

TEST(HalvikCheck, AnyUserMayRunIt) {
    // Only root can drop to uid 65534, so other users skip this test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become nobody";
    // A copy nobody may run: the build tree may lie in a home only root enters.
    const fs::path copy = fs::temp_directory_path() / ("halvik-check-" + std::to_string(::getpid()));
    // The copy is made mode 755 so that uid 65534 can read and run it from the temporary
    // directory.
    fs::copy_file(HALVIK_CHECK_PATH, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // prlimit sets the soft and hard real-time priority and memlock limits to 0, and setpriv runs
    // the copy as uid and gid 65534 with no groups and no inheritable or bounding capabilities.
    const Outcome run = RunCheck(
        "prlimit --rtprio=0:0 --memlock=0:0 -- setpriv --reuid=65534 --regid=65534 --clear-groups "
        "--inh-caps=-all --bounding-set=-all " +
        copy.string() + " --seconds 1");
    // The copy is removed before any check, so a failed assertion cannot leave it behind.
    fs::remove(copy);
    ExpectVerdictMatchesStatus(run);
    // Nobody has neither the priority nor the lock; it is said, not failed on.
    EXPECT_NE(run.out.find("FIFO priority 99 is refused"), std::string::npos) << run.out;
    // Status 1 is a finished run that is not fit; the refused priority is reported as a finding,
    // not as an error.
    EXPECT_EQ(run.status, 1) << run.out;
}

TEST(HalvikCheck, BadOptionsEndWithStatus2) {
    struct Case {
        const char* arguments;
        const char* says;
    };
    for (const Case& c : {Case{" --seconds 0", "--seconds takes a whole number from 1 to 600"},
                          Case{" --seconds 1x", "--seconds takes a whole number from 1 to 600"},
                          Case{" --seconds", "--seconds needs a value"}, Case{" --fast", "unknown option --fast"}}) {
        const Outcome run = RunCheck(std::string(HALVIK_CHECK_PATH) + c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments << "\n" << run.out;
        // rfind at position 0 succeeds only when the output begins with the message, so the
        // message must come before anything else.
        EXPECT_EQ(run.out.rfind(std::string("halvik-check: ") + c.says, 0), 0u) << run.out;
        EXPECT_NE(run.out.find("usage: halvik-check"), std::string::npos) << c.arguments;
    }
}

// The timing saved is the one the prediction drew from: halvik-sim's runs
// from the file in its order, the same seeds and seconds, give the
// prediction's figures to the digit.
TEST(HalvikCheck, SavesTheTimingItsPredictionDrewFrom) {
    const fs::path dir = fs::temp_directory_path() / ("halvik-check-save-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string timing = (dir / "t.timing").string();
    const Outcome run = RunCheck(std::string(HALVIK_CHECK_PATH) + " --seconds 1 --save-timing " + timing);
    ExpectVerdictMatchesStatus(run);
    EXPECT_NE(run.out.find("saved to " + timing + ": halvik-sim --timing-from " + timing), std::string::npos)
        << run.out;
    // The predicted figures are taken from this one line of the report, up to its newline.
    const std::size_t at = run.out.find("  at this timing ");
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string predicted = run.out.substr(at, run.out.find('\n', at) - at);

    // The mean of the runs that balanced and settled, as the check takes it.
    double maxSum = 0, rmsSum = 0;
    int settled = 0;
    // Seeds 1 to 4 with --timing-in-order replay the saved timing from its start, as the
    // prediction drew on it.
    for (int seed = 1; seed <= 4; ++seed) {
        const test::CommandOutcome sim = test::RunCommand(std::string(HALVIK_SIM_PATH) + " --seconds 10 --row seed --seed " +
                                                          std::to_string(seed) + " --timing-in-order --timing-from " + timing + " 2>&1");
        // halvik-sim-row, seed, its value, the ending, when it fell, the
        // seconds, the two settling times, max and rms error, ...
        std::vector<std::string> fields;
        std::size_t from = 0;
        // Only tab-ended fields are collected and text after the last tab is dropped, which is why
        // ten fields are required before fields 8 and 9 are read.
        for (std::size_t tab; (tab = sim.output.find('\t', from)) != std::string::npos; from = tab + 1)
            fields.push_back(sim.output.substr(from, tab - from));
        ASSERT_GE(fields.size(), 10u) << sim.output;
        const double maxError = std::strtod(fields[8].c_str(), nullptr);
        const double rmsError = std::strtod(fields[9].c_str(), nullptr);
        // A run that did not run to its end, or whose rms error is NaN, did not balance and settle
        // and is left out of the mean.
        if (fields[3] != "ran-to-end" || std::isnan(rmsError)) continue;
        maxSum += maxError;
        rmsSum += rmsError;
        ++settled;
    }
    if (settled == 0) {
        EXPECT_NE(predicted.find("no run balanced and settled"), std::string::npos) << predicted;
    } else {
        char figures[128];
        // The errors are in radians and are scaled to mrad in the report's format: a mean of
        // 0.0123 rad prints as " 12.30", so the match holds to the report's digits.
        std::snprintf(figures, sizeof figures, "max %6.2f mrad, rms %6.2f mrad", maxSum / settled * 1e3,
                      rmsSum / settled * 1e3);
        EXPECT_NE(predicted.find(figures), std::string::npos) << predicted << "\nsim: " << figures;
    }
    fs::remove_all(dir);
}

// An output that is not a file or a new name is refused before the
// measurement, and left as it was; one that cannot be written after it
// ends the check with status 2 all the same.
TEST(HalvikCheck, SavesTheTimingOnlyToAFileOrANewName) {
    const fs::path dir = fs::temp_directory_path() / ("halvik-check-refuse-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "t").string();
    for (const test::FileKind& kind : test::kForeignFiles) {
        // The kind described this way is a plain file, which saving replaces, so it is not one to
        // be refused.
        if (std::string(kind.said) == "no flight recorder's box") continue;  // a file: replaced
        SCOPED_TRACE(kind.name);
        const std::string target = (dir / "target").string();
        // A kind that cannot be made here, such as a device node without root, is skipped, not
        // failed.
        if (!kind.make(path, target)) continue;  // a device node without root
        // The snapshot taken before the run lets the check prove the refused path was left exactly
        // as it was.
        const test::FileSnapshot before = test::Snapshot(path);
        const Outcome run = RunCheck(std::string(HALVIK_CHECK_PATH) + " --save-timing " + path);
        EXPECT_EQ(run.status, 2) << run.out;
        EXPECT_EQ(run.out.rfind("halvik-check: --save-timing " + path + " is " + kind.said + ": not written", 0), 0u)
            << run.out;
        // No "measuring" in the output shows the refusal came before any measurement began.
        EXPECT_EQ(run.out.find("measuring"), std::string::npos) << run.out;
        EXPECT_TRUE(test::Snapshot(path) == before);
        // The path and any target it pointed at are cleared, so the next kind is made fresh.
        fs::remove_all(path);
        fs::remove_all(target);
    }
    // A missing value, an empty name and a second --save-timing are all refused with the same
    // message.
    for (const char* arguments : {" --save-timing", " --save-timing ''", " --save-timing a --save-timing b"}) {
        const Outcome run = RunCheck(std::string(HALVIK_CHECK_PATH) + arguments);
        EXPECT_EQ(run.status, 2) << arguments << "\n" << run.out;
        EXPECT_EQ(run.out.rfind("halvik-check: --save-timing takes one file name", 0), 0u) << run.out;
    }
    // The directory "none" does not exist, so the name passes the check before measuring but
    // cannot be written after it: the verdict is still printed, yet the status is 2 and no file
    // appears.
    const std::string missing = (dir / "none" / "t.timing").string();
    const Outcome run = RunCheck(std::string(HALVIK_CHECK_PATH) + " --seconds 1 --save-timing " + missing);
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("\nverdict: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("halvik-check: cannot write " + missing + ": No such file or directory"), std::string::npos)
        << run.out;
    EXPECT_FALSE(fs::exists(missing));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace halvik::check
