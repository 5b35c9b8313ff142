/* bmcr.hpp - the Clause 22 control register of a port that has no MII access
 * (veth, most virtual and many USB NICs). The backend keeps one per such port;
 * its power-down bit is the port's administrative state: set, the interface
 * goes down (its peer loses carrier, as a powered-down PHY's link partner
 * does); cleared, it comes up again. */
#pragma once

#include "loopdetect.hpp"

namespace linux_backend {

/* Control register bits (IEEE 802.3 Clause 22, register 0). */
constexpr u16 BMCR_RESET_BIT = 0x8000; /* self-clearing: back to the reset value */
constexpr u16 BMCR_POWER_DOWN_BIT = BMCR_PDOWN;
constexpr u16 BMCR_RESTART_AN_BIT = BMCR_ANRESTART; /* self-clearing: negotiation restarts */
/* Reset value: auto-negotiation enabled, full duplex, 1000 Mb/s selected. */
constexpr u16 BMCR_EMULATED_RESET_VALUE = 0x1140;

class EmulatedBmcr {
  public:
    enum class Power { Unchanged, Down, Up };
    struct WriteResult {
        Power power = Power::Unchanged;
        bool an_restarted = false;
    };

    u16 read() const { return value_; }
    bool powered_down() const { return (value_ & BMCR_POWER_DOWN_BIT) != 0; }

    /* A write as a PHY takes it: reset and restart-AN act and read back as 0;
     * the result says what the port's power must follow. */
    WriteResult write(u16 value);

  private:
    u16 value_ = BMCR_EMULATED_RESET_VALUE;
};

} // namespace linux_backend
