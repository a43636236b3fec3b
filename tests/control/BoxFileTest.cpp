// The recorder's writer touches only its own files: it takes a box or a new
// name, refuses everything else at the name with one line and leaves it as
// it was, never follows a link planted at its temporary's name, removes the
// temporaries of dead controllers and nothing else, and refuses a box that
// a live controller holds, naming it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blackbox/BoxFormat.h"
#include "blackbox/BoxReader.h"
#include "blackbox/BoxRing.h"
#include "control/FlightRecorder.h"
#include "tests/support/FileKinds.h"
#include "tests/support/TestHelpers.h"

namespace halvik::test {
namespace {

class BoxFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "boxfile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        box_ = dir_ + "/halvik.blackbox";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    static bool Open(FlightRecorder& recorder, const std::string& path, std::string* error) {
        return recorder.Open(path, 0.005, 800.0, "test", error, false);
    }

    // The names in the test's directory.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir_.c_str());
        while (const dirent* e = d != nullptr ? ::readdir(d) : nullptr)
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        if (d != nullptr) ::closedir(d);
        return names;
    }

    static blackbox::Header HeaderOf(const std::string& path) {
        blackbox::Header h{};
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::pread(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h)) << path;
        ::close(fd);
        return h;
    }

    // A process id that no process has now: a child's, once it is waited for.
    static pid_t DeadPid() {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }

    std::string dir_;
    std::string box_;
};

TEST_F(BoxFileTest, EverythingAtTheNameButABoxIsRefusedInOneLineAndLeftAsItWas) {
    for (const FileKind& kind : kForeignFiles) {
        SCOPED_TRACE(kind.name);
        const std::string target = dir_ + "/target";
        if (!kind.make(box_, target)) {
            ASSERT_NE(std::string(kind.name), "FIFO") << std::strerror(errno);
            std::printf("%s: cannot be made here (%s), not tried\n", kind.name, std::strerror(errno));
            continue;
        }
        const FileSnapshot before = Snapshot(box_);
        const FileSnapshot targetBefore = Snapshot(target);
        FlightRecorder recorder;
        std::string error;
        EXPECT_FALSE(Open(recorder, box_, &error));
        EXPECT_NE(error.find(box_), std::string::npos) << error;
        EXPECT_NE(error.find(kind.said), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_FALSE(recorder.IsOpen());
        EXPECT_TRUE(Snapshot(box_) == before);
        EXPECT_TRUE(Snapshot(target) == targetBefore);
        std::system(("rm -rf '" + box_ + "' '" + target + "'").c_str());
        EXPECT_TRUE(Names().empty()) << Names().front();
    }
}

TEST_F(BoxFileTest, ABoxOrANewNameIsTakenAndTheBoxOfARunThatEndedIsReplaced) {
    std::string error;
    std::string ring;
    blackbox::Header made{};
    {
        FlightRecorder first;
        ASSERT_TRUE(Open(first, box_, &error)) << error;
        made = HeaderOf(box_);
        EXPECT_EQ(made.pid, ::getpid());
        ring = first.RingPath();
        EXPECT_EQ(std::string(blackbox::kRingDirectory) + "/" + made.ring, ring);
        EXPECT_EQ(::access(ring.c_str(), F_OK), 0);
    }
    EXPECT_NE(::access(ring.c_str(), F_OK), 0);  // the end copied it

    FlightRecorder second;
    ASSERT_TRUE(Open(second, box_, &error)) << error;
    EXPECT_NE(HeaderOf(box_).startUnixNs, 0);
    EXPECT_NE(std::string(HeaderOf(box_).ring), made.ring);  // a new file, a new ring
    EXPECT_EQ(Names(), std::vector<std::string>{"halvik.blackbox"});
}

// Two controllers in one directory: the second is refused while the first
// runs, and the first's box and ring stay its own.
TEST_F(BoxFileTest, ABoxALiveControllerHoldsIsRefusedNamingIt) {
    FlightRecorder first;
    std::string error;
    ASSERT_TRUE(Open(first, box_, &error)) << error;
    const blackbox::Header held = HeaderOf(box_);
    FlightRecorder second;
    EXPECT_FALSE(Open(second, box_, &error));
    EXPECT_NE(error.find("held by the controller of pid " + std::to_string(::getpid())), std::string::npos)
        << error;
    const blackbox::Header after = HeaderOf(box_);
    EXPECT_EQ(after.startUnixNs, held.startUnixNs);
    EXPECT_STREQ(after.ring, held.ring);
    EXPECT_EQ(::access(first.RingPath().c_str(), F_OK), 0);
    EXPECT_EQ(Names(), std::vector<std::string>{"halvik.blackbox"});
}

TEST_F(BoxFileTest, ALinkPlantedAtTheTemporarysNameIsNotFollowed) {
    const std::string victim = dir_ + "/victim";
    ASSERT_TRUE(WriteText(victim, "someone else's\n"));
    const std::string temporary = box_ + ".new-" + std::to_string(::getpid());
    ASSERT_EQ(::symlink(victim.c_str(), temporary.c_str()), 0);
    const FileSnapshot before = Snapshot(victim);
    FlightRecorder recorder;
    std::string error;
    EXPECT_FALSE(Open(recorder, box_, &error));
    EXPECT_NE(error.find(temporary), std::string::npos) << error;
    EXPECT_TRUE(Snapshot(victim) == before);
    struct stat st {};
    ASSERT_EQ(::lstat(temporary.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(::access(box_.c_str(), F_OK), 0);
}

// A start-up killed before its box took the name leaves its temporary and
// its ring: the next start removes both, and nothing that is not a
// recorder's temporary of a dead process.
TEST_F(BoxFileTest, TemporariesOfDeadProcessesAreRemovedWithTheirRingsAndNothingElse) {
    const auto temporary = [&](pid_t pid) { return box_ + ".new-" + std::to_string(pid); };
    const pid_t deadBox = DeadPid();
    const pid_t deadEmpty = DeadPid();
    const pid_t deadText = DeadPid();
    const pid_t deadLink = DeadPid();
    // A box begun by a process now dead, with the ring it had made.
    std::string header(sizeof(blackbox::Header), '\0');
    std::memcpy(header.data(), blackbox::kMagic, sizeof blackbox::kMagic);
    ASSERT_TRUE(WriteText(temporary(deadBox), header));
    struct stat st {};
    ASSERT_EQ(::stat(temporary(deadBox).c_str(), &st), 0);
    const std::string ring = blackbox::RingPath(st);
    blackbox::Header ringHeader{};
    std::memcpy(ringHeader.magic, blackbox::kMagic, sizeof blackbox::kMagic);
    ringHeader.version = blackbox::kVersion;
    ringHeader.headerBytes = sizeof(blackbox::Header);
    ringHeader.cycleBytes = sizeof(blackbox::Cycle);
    ringHeader.slots = 1;
    ringHeader.pid = deadBox;
    ASSERT_TRUE(WriteText(ring, std::string(reinterpret_cast<const char*>(&ringHeader), sizeof ringHeader) +
                                    std::string(sizeof(blackbox::Cycle), '\0')));
    ASSERT_TRUE(WriteText(temporary(deadEmpty), ""));
    ASSERT_TRUE(WriteText(temporary(deadText), "not a box\n"));
    ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), temporary(deadLink).c_str()), 0);
    ASSERT_TRUE(WriteText(temporary(1), header));  // init lives

    FlightRecorder recorder;
    std::string error;
    ASSERT_TRUE(Open(recorder, box_, &error)) << error;
    EXPECT_NE(::access(temporary(deadBox).c_str(), F_OK), 0);
    // The file system may give the new box the removed temporary's inode,
    // and so its ring's name: a ring there is the new run's.
    if (::access(ring.c_str(), F_OK) == 0) {
        EXPECT_EQ(ring, recorder.RingPath());
        EXPECT_EQ(HeaderOf(ring).pid, ::getpid());
    }
    EXPECT_NE(::access(temporary(deadEmpty).c_str(), F_OK), 0);
    for (const pid_t kept : {deadText, deadLink, pid_t{1}}) {
        struct stat still {};
        EXPECT_EQ(::lstat(temporary(kept).c_str(), &still), 0) << temporary(kept);
    }
    if (ring != recorder.RingPath()) ::unlink(ring.c_str());
}

}  // namespace
}  // namespace halvik::test
