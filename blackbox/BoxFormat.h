// The flight recorder's file: what the controller leaves on disk of its last
// seconds, and what halvik-blackbox and the replay read. While the run lives
// the same bytes are a ring in memory, which the file copies (BoxRing.h).
//
// Layout: one Header (a fixed 4 KiB, the run's description and its end
// record), then a ring of `slots` Cycle entries of equal size. The cycle with
// sequence number n (1, 2, ...) lives in slot (n - 1) % slots. Every number
// is stored as the machine holds it (x86-64: little-endian, IEEE 754 doubles);
// the reader refuses a file whose sizes or version differ from its own.
//
// A slot is written in place while its cycle runs: `end` is cleared first,
// the entry filled, the checksum stored, and `begin` and `end` set to the
// cycle's sequence number last. A slot whose `begin` and `end` differ was
// being written when the process died (SIGKILL, power loss): the reader
// leaves it out and reads up to the last whole cycle.
#pragma once

#include <cstddef>
#include <cstdint>

namespace blackbox {

inline constexpr char kMagic[8] = {'H', 'L', 'V', 'K', 'B', 'O', 'X', '1'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint64_t kEndMark = 0x444e45444e45444eull;  // "NEDNEDNE": the end record is whole

inline constexpr int kMaxAccesses = 320;  // runs of port accesses one cycle holds
inline constexpr int kMaxClocks = 4;      // cycle-counter readings one cycle holds
inline constexpr int kFrameBytes = 24;    // the vision frame's three doubles

// The loop's state after the cycle: its fields as the loop names them, the
// carried values of its LoopState, and the vision frame's three doubles
// (vnum). Doubles first, then whole numbers.
#define HALVIK_BOX_DOUBLES(X)                                                                                      \
    X(aCmd) X(genMomentum) X(pos) X(phi) X(phiDot) X(handAngle) X(handVel) X(vCmd) X(pCmd) X(vel) X(iCmd)          \
    X(motorVolts) X(rollRate) X(objX) X(marker0X) X(marker1X) X(posCounts) X(period) X(prevHandAngle)              \
    X(prevHandVel) X(prevPhi) X(prevPhiDot) X(feedforwardVal) X(prevPos) X(prevPCmd) X(prevVCmd) X(encPeriod)      \
    X(prevCyclePos) X(encoderRate) X(vnum0) X(vnum1) X(vnum2)
#define HALVIK_BOX_INTEGERS(X) \
    X(frameLevel) X(pollCount) X(cnt) X(posRead) X(cycleStamp) X(prevCycleStamp) X(prevEncStamp)

struct State {
#define HALVIK_BOX_DOUBLE_MEMBER(name) double name;
    HALVIK_BOX_DOUBLES(HALVIK_BOX_DOUBLE_MEMBER)
#undef HALVIK_BOX_DOUBLE_MEMBER
#define HALVIK_BOX_INTEGER_MEMBER(name) std::int64_t name;
    HALVIK_BOX_INTEGERS(HALVIK_BOX_INTEGER_MEMBER)
#undef HALVIK_BOX_INTEGER_MEMBER
};

// One field of State by name, for the tools and the replay's comparison.
struct StateField {
    const char* name;
    std::size_t offset;
    bool isDouble;
};
inline constexpr StateField kStateFields[] = {
#define HALVIK_BOX_DOUBLE_FIELD(name) {#name, offsetof(State, name), true},
    HALVIK_BOX_DOUBLES(HALVIK_BOX_DOUBLE_FIELD)
#undef HALVIK_BOX_DOUBLE_FIELD
#define HALVIK_BOX_INTEGER_FIELD(name) {#name, offsetof(State, name), false},
    HALVIK_BOX_INTEGERS(HALVIK_BOX_INTEGER_FIELD)
#undef HALVIK_BOX_INTEGER_FIELD
};

// A run of identical port accesses: `count` reads of `port` that each gave
// `value` (the frame wait's polls, a converter's busy polls), or writes.
struct Access {
    std::uint16_t port;
    std::uint8_t value;
    std::uint8_t write;  // 1: a write, 0: a read
    std::uint32_t count;
};

enum CycleFlags : std::uint32_t {
    kPartial = 1,         // the cycle ended the run: its state is as it stood at the end
    kAccessesLost = 2,    // more runs of accesses than kMaxAccesses: the rest were not kept
    kClocksLost = 4,      // more clock readings than kMaxClocks
    kCamera = 8,          // the cycle ran the vision branch
    kFrame = 16,          // the cycle received from the vision link (recvResult)
};

struct Cycle {
    std::uint64_t begin;  // the sequence number, stored last
    // The timer's expiry this cycle was released for (1, 2, ...): cycles run
    // plus ticks skipped. Its time on the absolute schedule is
    // scheduleFirstNs + (tick - 1) x scheduleIntervalNs.
    std::uint64_t tick;
    // Timing on the processor's monotonic clock, ns.
    std::int64_t releaseNs;    // when the cycle started
    std::int64_t computeNs;    // release to the end of the cycle
    std::int64_t frameWaitNs;  // polling FRAME_TOGGLE for the vision computer's frame
    std::uint64_t overruns;    // ticks skipped so far, the loop still busy
    std::uint32_t flags;
    std::uint32_t accessCount;
    std::uint32_t clockCount;
    std::int32_t recvResult;   // the vision link's receive, when kFrame
    // The operator's settings as the cycle took them.
    std::int32_t camera;
    std::int32_t motorOn;
    std::int32_t outputOff;
    std::int32_t reserved;
    double Kp;
    double Kd;
    double Ki;
    double iCmdInput;
    std::uint64_t clocks[kMaxClocks];  // ClockCycles as the cycle read it, in order
    std::uint8_t frame[kFrameBytes];   // the frame's first bytes as received
    State state;
    Access accesses[kMaxAccesses];
    std::uint64_t checksum;  // Checksum() of the entry
    std::uint64_t end;       // equals `begin` once the entry is whole
};

struct Header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t headerBytes;
    std::uint32_t cycleBytes;
    std::uint32_t slots;
    std::uint64_t periodNs;      // the tick in force
    std::uint64_t cyclesPerSec;  // of the cycle counter
    std::int64_t startUnixNs;    // wall-clock time at start-up
    // The tick timer's absolute schedule on the monotonic clock, ns; 0 when
    // the loop ran without a timer (lock-step).
    std::int64_t scheduleFirstNs;
    std::int64_t scheduleIntervalNs;
    std::int32_t pid;
    std::int32_t reserved;
    // Texts, NUL-terminated.
    char revision[64];     // the build's source revision
    char kernel[256];      // kernel release and version (preemption model)
    char scheduling[256];  // how the loop's threads run and where
    char settings[1536];   // build kind and the HALVIK_ settings in force
    char startTime[48];    // start time, UTC, ISO 8601
    // The end record, written at every end the program reaches.
    std::uint64_t endMark;  // kEndMark once whole
    std::int32_t endStatus;  // exit status, or -1 for a crash signal
    std::int32_t endSignal;  // the signal that ended the run, or 0
    std::uint64_t endCycles;  // sequence number of the last cycle begun
    char endReport[256];     // the report as printed ("Error: ..."), or ""
    // The ring's name in the memory file system while the run lives
    // (BoxRing.h); the file at the box's own name is its copy.
    char ring[64];
    char pad[4096 - 8 - 4 * 4 - 8 * 5 - 4 * 2 - 64 - 256 - 256 - 1536 - 48 - 8 - 4 * 2 - 8 - 256 - 64];
};
static_assert(sizeof(Header) == 4096);
static_assert(sizeof(Access) == 8 && offsetof(Cycle, accesses) % 8 == 0);

inline constexpr std::uint64_t kHeaderBytes = sizeof(Header);
inline constexpr std::uint64_t kCycleBytes = sizeof(Cycle);

// The file's length for `slots` entries.
inline constexpr std::uint64_t FileBytes(std::uint64_t slots) { return kHeaderBytes + slots * kCycleBytes; }

// The 8-byte words Checksum covers: from `tick` to the last access held.
inline std::size_t ChecksumWords(const Cycle& c) {
    const std::uint32_t n = c.accessCount < kMaxAccesses ? c.accessCount : kMaxAccesses;
    return (offsetof(Cycle, accesses) - offsetof(Cycle, tick)) / 8 + n;
}

// A mix of the entry's words from `tick` up to the accesses it holds: two
// lanes, so that the multiplies of one do not wait for the other's.
inline std::uint64_t Checksum(const Cycle& c) {
    const auto* words = reinterpret_cast<const std::uint64_t*>(&c.tick);
    const std::size_t count = ChecksumWords(c);
    std::uint64_t a = 0x9e3779b97f4a7c15ull, b = 0xc2b2ae3d27d4eb4full;
    std::size_t i = 0;
    for (; i + 1 < count; i += 2) {
        a = (a ^ words[i]) * 0x100000001b3ull;
        b = (b ^ words[i + 1]) * 0x100000001b3ull;
    }
    if (i < count) a = (a ^ words[i]) * 0x100000001b3ull;
    return a ^ (b >> 1) ^ count;
}

}  // namespace blackbox
