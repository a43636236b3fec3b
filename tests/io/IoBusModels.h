// Board behaviour on the scripted bus, for the facade's tests: an analog input
// board that answers each bank with the code of the channel last started in it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "tests/support/ScriptedBus.h"

namespace halvik::test {

// Analog input board at 0x240. The command write of bank b (0x240 + 2b)
// selects the channel in bits 2-0; the bank's result ports then return the
// code of that channel; the status port reads idle.
class AnalogInModel {
public:
    static constexpr std::uint16_t kBase = 0x240;

    // By default channel i answers 100 x (i + 1): 100 ... 1600, all distinct and
    // below 2048, so in the +-10 V range volts = code / 2048 x 10.
    static int DefaultCode(int index) { return 100 * (index + 1); }
    static double Volts(int code) { return code / 2048.0 * 10.0; }
    static double DefaultVolts(int index) { return Volts(DefaultCode(index)); }

    explicit AnalogInModel(ScriptedBus& bus) {
        for (int i = 0; i < 16; ++i) codes_[i].store(DefaultCode(i));
        for (int b = 0; b < 2; ++b) {
            const auto command = static_cast<std::uint16_t>(kBase + 2 * b);
            bus.OnWrite(command, [this, b](std::uint8_t v) { selected_[b].store(v & 7); });
            bus.OnRead(command, [this, b] { return static_cast<std::uint8_t>(Selected(b) & 0xFF); });
            bus.OnRead(static_cast<std::uint16_t>(command + 1),
                       [this, b] { return static_cast<std::uint8_t>(Selected(b) >> 8); });
        }
    }
    AnalogInModel(const AnalogInModel&) = delete;
    AnalogInModel& operator=(const AnalogInModel&) = delete;

    void SetCode(int index, int code) { codes_[index].store(code); }

private:
    int Selected(int bank) const { return codes_[bank * 8 + selected_[bank].load()].load(); }

    std::array<std::atomic<int>, 16> codes_{};
    std::array<std::atomic<int>, 2> selected_{};
};

}  // namespace halvik::test
