// Driver of one 82C55 programmable peripheral interface: ports A, B and C and a
// write-only control register at four consecutive port addresses, all three
// ports in mode 0.
//
// The driver owns no data but addresses and the control word: port values and
// directions live in three-byte arrays of the caller (a slice of the facade's
// process image), so a byte read by the driver is at once in the caller's image
// and a byte set in the image is what the driver writes. Not safe for two
// threads at once; the facade decides who calls it.
#pragma once

#include "framework/platform/LastWriteGate.h"

class Dio82C55 {
public:
    enum PORT : int { PORTA = 0, PORTB = 1, PORTC = 2 };
    enum IOTYPE : int { OUTPUT = 0, INPUT = 1 };

    // Stores the three arrays (each indexed by PORT); touches no hardware and
    // does not clear them.
    Dio82C55(unsigned char* inputImage, unsigned char* outputImage, unsigned char* portType);
    ~Dio82C55();
    Dio82C55(const Dio82C55&) = delete;
    Dio82C55& operator=(const Dio82C55&) = delete;

    // Binds to the chip at base + offset, makes all ports inputs and clears the
    // three arrays. Returns 1.
    int Init(int base, int offset);
    // Makes one port an input or an output; -1 for a port other than 0, 1, 2.
    int PortTypeConfig(PORT port, IOTYPE type);
    // Reads every input port (A, B, C in that order); -1 before Init.
    int ReadAll();
    // Writes every output port (A, B, C in that order); -1 before Init.
    int WriteAll();
    // One port (0, 1 or 2, not checked); -1 before Init or on the wrong direction.
    int ReadPort(int port);
    int WritePort(int port);
    // For a crash handler: bit `bit` (0-7) of output port `port` low in the
    // image and on the chip, through an access that waits for no lock
    // (platform::TryOut8), as the chip's last write: a write of another
    // thread under way is waited for (a bounded wait), and later ones write
    // nothing. Nothing before Init or when the port is not an output.
    // Async-signal-safe.
    void WriteBitLowFromSignal(int port, int bit);
    // Once more, if a writer the first one could not wait for has written
    // since (LastWriteGate::LateWriterLeft). Async-signal-safe.
    void WriteBitLowAgainFromSignal(int port, int bit);
    // The board base as passed to Init, without the group offset.
    int GetBase() { return base; }

private:
    unsigned char* inputImage;
    unsigned char* outputImage;
    unsigned char* portType;
    int portAddress = 0;
    int base = 0;
    int controlWord = 0;
    bool initialized;
    platform::LastWriteGate gate;
};
