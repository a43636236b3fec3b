// Driver of the analog input board: banks of eight channels, one 12-bit
// converter per bank. One start command per bank selects the same channel in
// every bank; all banks convert in parallel and one read pass collects them.
//
// Results are stored in volts into the caller's array, by each channel's input
// range. Two threads that start and read conversions on the board at once
// disturb each other; the facade serialises them.
#pragma once

class Msi_P41x {
public:
    // Input range of a channel. The value is also the range field of the
    // conversion command: bit 3 selects two's-complement (bipolar) coding,
    // bit 4 the 10 V span.
    enum ChannelRange : unsigned char {
        UNIPOLAR_5V = 0x00,
        BIPOLAR_5V = 0x08,
        UNIPOLAR_10V = 0x10,
        BIPOLAR_10V = 0x18,
    };

    // Stores its arguments (arrays of numChannels entries, owned by the
    // caller); touches no hardware and does not clear the arrays.
    Msi_P41x(int numChannels, double* values, unsigned char* ranges, int firstChannel);
    ~Msi_P41x();
    Msi_P41x(const Msi_P41x&) = delete;
    Msi_P41x& operator=(const Msi_P41x&) = delete;

    // Binds to the board and sets every channel to BIPOLAR_10V; writes nothing
    // to the board. Returns 1.
    int Init(int base);
    // Sets the range of channel ch (numbered from firstChannel) for the next
    // conversion. Returns 1.
    int ConfigChannel(int ch, ChannelRange range);
    // Starts channel ch (0 to 7, not checked) in every bank. Returns 1.
    int StartConv(int ch);
    // Waits for every bank and stores channel ch of each, in volts. -1 before
    // Init, on a bank busy for 1001 consecutive status reads, or on an unknown
    // range code; the banks stored before the failure keep their new values.
    int ReadBankChannel(int ch);

private:
    unsigned char* ranges;
    double* values;
    bool initialized;
    int base = 0;
    int numChannels;
    int numBanks;
    int firstChannel;
};
