// Driver of the digital I/O board's interrupt control: two write-only
// registers beside its two 82C55 groups. Any byte written to the enable
// register lets the board's external input raise its interrupt line; any
// byte written to the clear register drops a pending request, so that the
// board can interrupt again.
#pragma once

class DioInterrupt {
public:
    // Touches no hardware; the base is set by Init.
    DioInterrupt() = default;
    DioInterrupt(const DioInterrupt&) = delete;
    DioInterrupt& operator=(const DioInterrupt&) = delete;

    // Binds to the board at `base`; writes nothing. Returns 1.
    int Init(int base);
    // One write each; -1 before Init.
    int Enable();
    int Clear();

private:
    int base = 0;
    bool initialized = false;
};
