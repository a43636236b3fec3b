// Driver of the encoder counter board: eight 32-bit counters, read byte by byte
// at four consecutive read ports per channel.
//
// The counters keep counting while they are read, so a carry can ripple
// between two byte reads; each reading is taken twice and accepted only when
// the upper three bytes agree, within at most 5 attempts.
#pragma once

#include <cstdint>

class Msi_P402 {
public:
    static constexpr int kChannels = 8;

    // All counts 0; touches no hardware.
    Msi_P402();
    // Not virtual and does nothing; the board object lives as long as the program.
    ~Msi_P402();
    Msi_P402(const Msi_P402&) = delete;
    Msi_P402& operator=(const Msi_P402&) = delete;

    // Binds to the board and resets it (through Reset's dispatch). Returns 1.
    virtual int Init(int base);
    // Writes the reset pattern; nothing before Init. Counts stay.
    virtual void Reset();
    // Reads channels 0 to 7; at the first channel that never reads stable,
    // returns -1 with the earlier channels updated and it and the later ones
    // as they were. -1 before Init.
    virtual int ReadAll();
    // Reads one channel (0 to 7, not checked); -1 before Init or when unstable.
    virtual int ReadCh(int ch);

    // The last good reading of each channel, two's complement, unscaled.
    std::int32_t counts[kChannels];

private:
    bool ReadChannel(int ch);

    int base = 0;
    bool initialized;
};
