// Completing a box from the ring a killed run left in memory, under damaged
// rings and boxes. The first byte chooses: even, the rest is the ring file as
// it stands, beside a box whose header names it; odd, a whole ring of a few
// slots is built (slots from the next byte, made by a process that is gone)
// and a box that names it, and both are then damaged by the rest: (offset,
// byte) edits, four bytes each (the first's low bit choosing ring or box),
// and a last byte that cuts the ring short when it is odd. Whatever the
// files, the completion must not crash; whatever it takes must have been a
// ring of exactly its header's size, copied byte for byte into the box, and
// then removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "blackbox/BoxFormat.h"
#include "blackbox/BoxRing.h"
#include "tests/blackbox/BoxBuilder.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

// No process has this id (it is past the kernel's largest).
constexpr int kGonePid = 0x3fffffff;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "the completion took what it must not: %s\n", what);
    std::abort();
}

void Write(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> Read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string box = "/tmp/halvik-fuzz-ring-" + std::to_string(getpid()) + ".blackbox";
    halvik::fuzz::FuzzInput in(data, size);
    Write(box, std::vector<unsigned char>(sizeof(blackbox::Header)));
    struct stat st {};
    if (stat(box.c_str(), &st) != 0) Fail("no box file to complete");
    const std::string ringPath = blackbox::RingPath(st);
    const std::string name = blackbox::RingName(st);

    std::vector<unsigned char> ring;
    std::vector<unsigned char> boxBytes(sizeof(blackbox::Header));
    blackbox::Header h{};
    if ((in.Byte() & 1) == 0) {
        std::size_t taken;
        const std::uint8_t* rest = in.Bytes(size, &taken);
        ring.assign(rest, rest + taken);
        if (ring.size() >= sizeof h) std::memcpy(&h, ring.data(), sizeof h);
    } else {
        const std::uint32_t slots = 1 + in.Byte() % 4;
        ring = halvik::test::BuildBox(slots, in.Byte() % 9, false);
        std::memcpy(&h, ring.data(), sizeof h);
        h.pid = kGonePid;
        std::snprintf(h.ring, sizeof h.ring, "%s", name.c_str());
        std::memcpy(ring.data(), &h, sizeof h);
        std::memcpy(boxBytes.data(), &h, sizeof h);
        while (!in.Empty()) {
            const std::uint8_t which = in.Byte();
            const std::size_t offset = (static_cast<std::size_t>(in.Byte()) << 8 | in.Byte());
            const std::uint8_t value = in.Byte();
            if (in.Empty() && (value & 1) != 0) {
                ring.resize(offset % (ring.size() + 1));
                break;
            }
            std::vector<unsigned char>& file = (which & 1) != 0 ? ring : boxBytes;
            file[offset % file.size()] = value;
        }
    }
    // The box names the ring as the ring's header stands, so that the
    // copy is reached.
    if ((data[0] & 1) == 0) std::memcpy(boxBytes.data(), &h, sizeof h);
    Write(box, boxBytes);
    Write(ringPath, ring);

    const int fd = open(box.c_str(), O_RDWR | O_CLOEXEC);
    std::string note;
    const blackbox::RingOutcome outcome = blackbox::CompleteFromRing(fd, &note);
    close(fd);
    if ((outcome == blackbox::RingOutcome::kFailed || outcome == blackbox::RingOutcome::kLive) &&
        (note.empty() || note.find('\n') != std::string::npos))
        Fail("a note that is not one line");
    if (outcome == blackbox::RingOutcome::kCompleted) {
        if (access(ringPath.c_str(), F_OK) == 0) Fail("the ring was left");
        if (ring.size() < sizeof h || ring.size() != blackbox::FileBytes(h)) Fail("a ring of the wrong size");
        if (Read(box) != ring) Fail("the box is not the ring's copy");
    }
    unlink(ringPath.c_str());
    unlink(box.c_str());
    return 0;
}
