/*
 * Copies a gateway's hardware state into flat lists in a fixed order, so that the same index means
 * the same item in two snapshots and == compares them.
 */
#include "hardware_view.hpp"

namespace ldtest {

Hardware hardware(sim::Gateway &gw) {
    Hardware h;
    const sim::SwitchChip &chip = gw.switch_chip();
    for (int phy = 0; phy < sim::kPhyAddresses; phy++) {
        // Register reg lands at index phy * kMiiRegisters + reg.
        for (int reg = 0; reg < sim::kMiiRegisters; reg++)
            h.registers.push_back(chip.reg(phy, reg));
        const sim::PhyStats st = chip.phy_stats(phy);
        h.phy_counts.insert(h.phy_counts.end(), {st.reads, st.writes, st.an_restarts, st.resets});
    }
    for (int port = 1; port <= sim::kMaxSwitchPorts; port++)
        h.port_phys.push_back(chip.phy_of_switch_port(port));
    const sim::SocRegisters r = gw.soc().registers();
    h.soc = {r.bonding, r.chip, r.strap, r.flash_a, r.flash_b};
    return h;
}

} // namespace ldtest
