// Real x86 port I/O for the lab rig: the ISA boards answer inb/outb directly.
// Needs root or CAP_SYS_RAWIO; iopl(3) opens every port, so ioperm's 0x3FF
// limit does not shut out the encoder board at 0x400.
#include <sys/io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/platform/PortBus.h"

namespace platform {

namespace {

class RealPortBus final : public PortBus {
public:
    std::uint8_t in8(std::uint16_t port) override { return inb(port); }
    void out8(std::uint16_t port, std::uint8_t value) override { outb(value, port); }
};

RealPortBus realBus;

}  // namespace

int BringUpPortBus() {
    if (iopl(3) != 0) {
        // A kernel built without CONFIG_X86_IOPL_IOPERM gives no program
        // port access, whatever its privilege.
        const int error = errno;
        std::fprintf(stderr, "halvik: no access to the I/O ports (iopl: %s); %s\n", std::strerror(error),
                     error == ENOSYS ? "this kernel gives programs no port I/O: boot one built with "
                                       "CONFIG_X86_IOPL_IOPERM"
                                     : "run as root or with CAP_SYS_RAWIO");
        return -1;
    }
    InstallPortBus(&realBus);
    return 0;
}

}  // namespace platform
