// Decoding of the controller's signal stream (TCP port 3100).
//
// The stream is a run of 32-byte records from the first byte of the
// connection on, one per control cycle at 800 Hz: four IEEE 754 doubles, least
// significant byte first - aCmd (rad/s^2), genMomentum, pos (rad), phi (rad).
// There is no header, length or sequence number, so a record is found only by
// counting bytes from the start of the connection.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace halvik::scope {

inline constexpr int kSignals = 4;
inline constexpr std::size_t kRecordBytes = 32;
inline constexpr double kStreamRate = 800.0;  // records per second, one per cycle

// One cycle's values, in stream order: aCmd, genMomentum, pos, phi.
using Record = std::array<double, kSignals>;

struct SignalInfo {
    const char* name;  // as the controller names it
    const char* unit;  // "-" for a value without unit
};
inline constexpr std::array<SignalInfo, kSignals> kSignalInfo{{
    {"aCmd", "rad/s\u00b2"},
    {"genMomentum", "-"},
    {"pos", "rad"},
    {"phi", "rad"},
}};

// The double in bytes p[0..7], least significant byte first, on any host.
double DecodeLittleEndianDouble(const unsigned char* p);

// Cuts a byte stream into records, whatever sizes the receives come in.
class StreamDecoder {
public:
    // Appends every record completed by `bytes` to `out`; keeps the bytes of
    // an incomplete record for the next call.
    void Feed(const unsigned char* bytes, std::size_t n, std::vector<Record>& out);
    // Bytes of an incomplete record held back (0..31).
    std::size_t Pending() const { return have_; }

private:
    unsigned char partial_[kRecordBytes] = {};
    std::size_t have_ = 0;
};

}  // namespace halvik::scope
