// Driver of the analog output board: eight 12-bit converters, +-10 V.
//
// Each channel is written as low code byte, channel number, high code nibble;
// the read of the base register is the board's update strobe, after which the
// outputs take their new codes. The board also carries an 82C55 at base + 4,
// which this driver does not touch.
#pragma once

#include "framework/platform/LastWriteGate.h"

class Ruby_MM_x12 {
public:
    static constexpr int kChannels = 8;
    static constexpr double kMaxVolts = 10.0;

    // Touches no hardware; values and base are set by Init.
    Ruby_MM_x12();
    ~Ruby_MM_x12();
    Ruby_MM_x12(const Ruby_MM_x12&) = delete;
    Ruby_MM_x12& operator=(const Ruby_MM_x12&) = delete;

    // Binds to the board and sets every value to 0.0 V; writes nothing, so the
    // outputs hold what they held until the first write. Returns 1.
    int Init(int base);
    // Does nothing: the board has no reset register.
    void Reset();
    // Clamps values[ch] in place to -10.0 ... +10.0 V.
    void Limit(int ch);
    // Converts and writes channels 0 to 7, then one strobe. -1 before Init.
    int WriteAll();
    // Converts and writes one channel, then the strobe. -1 before Init or for a
    // channel outside 0-7 (nothing clamped or written).
    int WriteCh(int ch);
    // For a crash handler: 0 V to channel ch, written and latched through
    // accesses that wait for no lock (platform::TryOut8), the value included,
    // as the board's last write: a write of another thread under way is
    // waited for (a bounded wait), and later ones write nothing. Nothing when
    // the board was never initialised. Async-signal-safe.
    void WriteZeroFromSignal(int ch);
    // Once more, if a writer the first one could not wait for has written
    // since (LastWriteGate::LateWriterLeft). Async-signal-safe.
    void WriteZeroAgainFromSignal(int ch);

    // Output value of each channel, volts; clamped in place when written.
    double values[kChannels];

private:
    void WriteChannel(int ch);

    int base;
    bool initialized;
    platform::LastWriteGate gate;
};
