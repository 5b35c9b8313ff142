/* hardware_view.hpp - a simulated gateway's hardware as a test can see it,
 * to compare two moments or two gateways. */
#pragma once

#include "sim/gateway.hpp"

#include <cstdint>
#include <vector>

namespace ldtest {

/* Every PHY register and counter, the switch's port map, the SoC's
 * registers. */
struct Hardware {
    std::vector<u16> registers;
    std::vector<std::uint64_t> phy_counts;
    std::vector<int> port_phys;
    std::vector<u32> soc;
    bool operator==(const Hardware &) const = default;
};

Hardware hardware(sim::Gateway &gw);

} // namespace ldtest
