/* bmcr.cpp - the emulated control register. */
#include "linux_backend/bmcr.hpp"

namespace linux_backend {

EmulatedBmcr::WriteResult EmulatedBmcr::write(u16 value) {
    const bool was_down = powered_down();
    WriteResult out;
    if (value & BMCR_RESET_BIT) {
        /* A reset wins over every other bit of the same write. */
        value_ = BMCR_EMULATED_RESET_VALUE;
    } else {
        out.an_restarted = (value & BMCR_RESTART_AN_BIT) != 0 && !(value & BMCR_POWER_DOWN_BIT);
        value_ = static_cast<u16>(value & ~BMCR_RESTART_AN_BIT);
    }
    const bool down = powered_down();
    if (down != was_down)
        out.power = down ? Power::Down : Power::Up;
    return out;
}

} // namespace linux_backend
