// The flight recorder's file: what the controller leaves on disk of its last
// seconds, and what halvik-blackbox and the replay read. While the run lives
// the same bytes are a ring in memory, which the file copies (BoxRing.h).
//
// Layout: one Header (a fixed 4 KiB, the run's description and its end
// record), then a ring of `slots` Cycle entries of equal size, then (where
// the header's othersOffset is not 0) a ring of `othersSlots` Other entries:
// the port accesses of every thread but the loop's cycles. The cycle with
// sequence number n (1, 2, ...) lives in slot (n - 1) % slots. Every number
// is stored as the machine holds it (x86-64: little-endian, IEEE 754 doubles);
// the reader refuses a file whose sizes or version differ from its own.
//
// The header's description carries a checksum (headerChecksum), written when
// the description changes, and the end record its own (endChecksum), stored
// before endMark: a box whose header or end record was damaged is refused,
// never shown with a changed status or a changed clock.
//
// A slot is written in place while its cycle runs: `end` is cleared first,
// the entry filled, the checksum stored, and `begin` and `end` set to the
// cycle's sequence number last. A slot whose `begin` and `end` differ was
// being written when the process died (SIGKILL, power loss): the reader
// leaves it out and reads up to the last whole cycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace blackbox {

inline constexpr char kMagic[8] = {'H', 'L', 'V', 'K', 'B', 'O', 'X', '1'};
// Version 3 names the balance law in the header (`law`) and keeps each
// cycle's law time (`lawNs`) where version 2 kept zeros: the sizes are the
// same, and a version 2 box reads as one of the standard law. From version 4
// the loop reads the clock again after its encoder read (a third reading a
// cycle); the replay of an older box leaves that reading out.
inline constexpr std::uint32_t kVersion = 4;
inline constexpr std::uint32_t kOldestVersion = 2;
inline constexpr bool ReadableVersion(std::uint32_t version) {
    return version >= kOldestVersion && version <= kVersion;
}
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
    // The balance law's command in a camera cycle, ns on the processor's own
    // clock (0 in other cycles, and in every cycle of a version 2 box).
    std::int32_t lawNs;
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
    std::uint64_t headerChecksum;  // HeaderChecksum() of the description
    std::uint64_t endChecksum;     // EndChecksum() of the end record
    // The ring of the other threads' accesses: where it starts (bytes from
    // the file's start, FileBytes(slots)), its entries and their size; 0
    // where the box has none. Part of the description.
    std::uint64_t othersOffset;
    std::uint32_t othersSlots;
    std::uint32_t otherBytes;
    // The ring's name in the memory file system while the run lives
    // (BoxRing.h); the file at the box's own name is its copy. Part of the
    // description.
    char ring[64];
    // The balance law by its text (control/BalanceLaw.h), NUL-terminated;
    // "" in a version 2 box, whose law was the standard one. Part of the
    // description.
    char law[256];
    char pad[4096 - 8 - 4 * 4 - 8 * 5 - 4 * 2 - 64 - 256 - 256 - 1536 - 48 - 8 - 4 * 2 - 8 - 256 - 8 * 2 - 8 -
             4 * 2 - 64 - 256];
};
static_assert(sizeof(Header) == 4096);

// The header's fields by name, for the tools that give the header whole
// (halvik-blackbox --mat): a field's kind and length follow from its
// declared type. A field taken from `pad` goes into the first list (or, if
// it is the format's own, the second); the check below counts every byte.
#define HALVIK_BOX_HEADER_SHOWN(X)                                                                                 \
    X(version) X(headerBytes) X(cycleBytes) X(slots) X(periodNs) X(cyclesPerSec) X(startUnixNs) X(scheduleFirstNs) \
    X(scheduleIntervalNs) X(pid) X(revision) X(kernel) X(scheduling) X(settings) X(startTime) X(endStatus)          \
    X(endSignal) X(endCycles) X(endReport) X(othersOffset) X(othersSlots) X(otherBytes) X(ring) X(law)
// The format's own: the magic, the end record's mark, the checksums, spare bytes.
#define HALVIK_BOX_HEADER_OWN(X) X(magic) X(reserved) X(endMark) X(headerChecksum) X(endChecksum) X(pad)

enum class HeaderFieldKind { kText, kSigned, kUnsigned, kFloat };

struct HeaderField {
    const char* name;
    std::size_t offset;
    std::size_t bytes;         // the whole field
    std::size_t elementBytes;  // one number of it (a text: 1)
    HeaderFieldKind kind;
};

template <typename T>
constexpr HeaderField MakeHeaderField(const char* name, std::size_t offset) {
    using Element = std::remove_all_extents_t<T>;
    static_assert(std::is_arithmetic_v<Element>, "a header field is a number, an array of numbers or a text");
    const HeaderFieldKind kind = std::is_same_v<Element, char>        ? HeaderFieldKind::kText
                                 : std::is_floating_point_v<Element> ? HeaderFieldKind::kFloat
                                 : std::is_signed_v<Element>         ? HeaderFieldKind::kSigned
                                                                     : HeaderFieldKind::kUnsigned;
    return {name, offset, sizeof(T), sizeof(Element), kind};
}

inline constexpr HeaderField kHeaderFields[] = {
#define HALVIK_BOX_HEADER_FIELD(name) MakeHeaderField<decltype(Header::name)>(#name, offsetof(Header, name)),
    HALVIK_BOX_HEADER_SHOWN(HALVIK_BOX_HEADER_FIELD)
#undef HALVIK_BOX_HEADER_FIELD
};

#define HALVIK_BOX_HEADER_BYTES(name) +sizeof(Header::name)
static_assert(0 HALVIK_BOX_HEADER_SHOWN(HALVIK_BOX_HEADER_BYTES) HALVIK_BOX_HEADER_OWN(HALVIK_BOX_HEADER_BYTES) ==
                  sizeof(Header),
              "every field of the header is in HALVIK_BOX_HEADER_SHOWN or HALVIK_BOX_HEADER_OWN");
#undef HALVIK_BOX_HEADER_BYTES

// One port access of a thread other than the loop inside its cycle: the
// console (the motor switch, an analog read), the shutdown, a fatal stop of
// another thread, the exit handlers, the crash handler, and the loop's own
// thread outside its cycles. Each is placed among the loop's accesses: it
// came after `after` accesses of the loop's cycle `cycle` (the one begun
// last) and before the next one, so that the replay applies it where the
// loop met it. Several threads write the ring at once: each takes the next
// record number with an atomic add; the record lives in slot
// (number - 1) % othersSlots, `end` cleared first and `begin` and `end` set
// to the number last, as the cycles' are.
struct Other {
    std::uint64_t begin;  // the record's number (1, 2, ...), stored last
    std::uint64_t cycle;  // sequence number of the loop's cycle begun last; 0 before the first
    std::uint32_t after;  // the loop's accesses of that cycle made before this one
    std::int32_t tid;     // the thread's id
    std::uint16_t port;
    std::uint8_t value;   // written, or read (0 for a crash handler's read, whose value it does not take)
    std::uint8_t flags;   // OtherFlags
    char thread[16];      // the thread's name, NUL-terminated
    std::uint32_t reserved;
    std::uint64_t end;    // equals `begin` once the entry is whole
};
static_assert(sizeof(Other) == 56);

enum OtherFlags : std::uint8_t {
    kOtherWrite = 1,  // a write; a read otherwise
    kOtherCrash = 2,  // made by the crash handler (the writes that wait for no lock)
};

// The motor's two lines as the boards take them, for the readers that name
// the last writes to them. MOTOR_CMD is analog output 0: the analog board's
// code low byte (base), channel (base + 2) and code high nibble (base + 1)
// registers, in that order, latched by a read of the base; code 2048 is 0 V,
// 2048 codes per 10 V. MOTOR_ENABLE is bit 0 of the digital port at 0x304.
inline constexpr std::uint16_t kAnalogOutBase = 0x300;
inline constexpr std::uint16_t kAnalogOutCodeLow = kAnalogOutBase;
inline constexpr std::uint16_t kAnalogOutCodeHigh = kAnalogOutBase + 1;
inline constexpr std::uint16_t kAnalogOutChannel = kAnalogOutBase + 2;
inline constexpr std::uint8_t kMotorCmdChannel = 0;
inline constexpr int kZeroVoltsCode = 2048;
inline constexpr std::uint16_t kMotorEnablePort = 0x304;
inline constexpr std::uint8_t kMotorEnableBit = 0x01;
static_assert(sizeof(Access) == 8 && offsetof(Cycle, accesses) % 8 == 0);

inline constexpr std::uint64_t kHeaderBytes = sizeof(Header);
inline constexpr std::uint64_t kCycleBytes = sizeof(Cycle);

// The file's length for `slots` entries: where the ring of the other
// threads' accesses starts.
inline constexpr std::uint64_t FileBytes(std::uint64_t slots) { return kHeaderBytes + slots * kCycleBytes; }
inline constexpr std::uint64_t kOtherBytes = sizeof(Other);
// The file's length with `othersSlots` entries of the other threads too.
inline constexpr std::uint64_t FileBytes(std::uint64_t slots, std::uint64_t othersSlots) {
    return FileBytes(slots) + othersSlots * kOtherBytes;
}
// The file's length as its header describes it (whether the description
// holds is the reader's to check).
inline constexpr std::uint64_t FileBytes(const Header& h) {
    return FileBytes(h.slots, h.othersOffset != 0 ? h.othersSlots : 0);
}

// The 8-byte words Checksum covers: from `tick` to the last access held.
inline std::size_t ChecksumWords(const Cycle& c) {
    const std::uint32_t n = c.accessCount < kMaxAccesses ? c.accessCount : kMaxAccesses;
    return (offsetof(Cycle, accesses) - offsetof(Cycle, tick)) / 8 + n;
}

// A mix of `count` words: two lanes, so that the multiplies of one do not
// wait for the other's. Plain arithmetic, no call: the end record's is
// computed in a signal handler.
inline std::uint64_t MixWords(const std::uint64_t* words, std::size_t count) {
    std::uint64_t a = 0x9e3779b97f4a7c15ull, b = 0xc2b2ae3d27d4eb4full;
    std::size_t i = 0;
    for (; i + 1 < count; i += 2) {
        a = (a ^ words[i]) * 0x100000001b3ull;
        b = (b ^ words[i + 1]) * 0x100000001b3ull;
    }
    if (i < count) a = (a ^ words[i]) * 0x100000001b3ull;
    return a ^ (b >> 1) ^ count;
}

// The entry's words from `tick` up to the accesses it holds.
inline std::uint64_t Checksum(const Cycle& c) {
    return MixWords(reinterpret_cast<const std::uint64_t*>(&c.tick), ChecksumWords(c));
}

static_assert(offsetof(Header, endMark) % 8 == 0 && offsetof(Header, endStatus) % 8 == 0 &&
              offsetof(Header, headerChecksum) % 8 == 0 &&
              offsetof(Header, pad) % 8 == 0 && sizeof(Header::pad) % 8 == 0);

// The description: every word before the end record, and every word after
// the checksums (the fields there and the spare words, so that a field later
// taken from `pad` is covered).
inline std::uint64_t HeaderChecksum(const Header& h) {
    const auto* words = reinterpret_cast<const std::uint64_t*>(&h);
    constexpr std::size_t kAfterChecksums = offsetof(Header, endChecksum) + sizeof(std::uint64_t);
    const std::uint64_t before = MixWords(words, offsetof(Header, endMark) / 8);
    const std::uint64_t after = MixWords(words + kAfterChecksums / 8, (sizeof(Header) - kAfterChecksums) / 8);
    return before ^ (after * 0x9e3779b97f4a7c15ull);
}

// The end record after its mark: status, signal, cycles and report.
inline std::uint64_t EndChecksum(const Header& h) {
    const auto* words = reinterpret_cast<const std::uint64_t*>(&h);
    return MixWords(words + offsetof(Header, endStatus) / 8,
                    (offsetof(Header, headerChecksum) - offsetof(Header, endStatus)) / 8);
}

}  // namespace blackbox
