/* switch.hpp - the simulated integrated switch: the hook dispatcher that
 * serves switch requests, a Clause 22 register file per PHY, the switch-port
 * to PHY map, a log of every request and failure injection per command.
 *
 * Requests (hook 23, sub 0; any other pair answers -1). The record is nine
 * native-order words: cmd, -, phy_addr, reg_num, value, -, -, -, -.
 *   25 port to PHY: value = switch port n (1..8); phy_addr <- its PHY address.
 *      Default map: PHY = n + 7 (switch port 2 is PHY 9). Unmapped port: -1.
 *    0 MII read:  value <- register reg_num of PHY phy_addr.
 *    1 MII write: register reg_num of PHY phy_addr <- low 16 bits of value.
 *   17 shutdown notice: counted, nothing else.
 * PHY addresses 0..31 and registers 0..31 exist; others answer -1. Any other
 * command answers -1. Success is 0. A failed request leaves the record as it
 * was.
 *
 * Register behaviour: every register starts at 0 except BMCR (0x3100) and
 * BMSR (0x7809). BMCR bit 11 powers the PHY down (its LAN port's link goes
 * down at once); bit 9 restarts auto-negotiation and clears itself (counted);
 * bit 15 resets the PHY: every register back to its default, the rest of the
 * written value discarded (counted).
 */
#pragma once

#include "loopdetect.hpp"

#include "host_kernel/context.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

constexpr int kSwitchHookId = SWITCH_HOOK_ID;
constexpr int kSwitchHookSub = SWITCH_HOOK_SUB;
enum SwitchCmd : u32 {
    kSwitchMiiRead = SWITCH_REQ_MII_READ,
    kSwitchMiiWrite = SWITCH_REQ_MII_WRITE,
    kSwitchShutdownNotice = SWITCH_REQ_SHUTDOWN_NOTICE,
    kSwitchPortToPhy = SWITCH_REQ_PORT_TO_PHY,
};
constexpr int kSwitchFail = SWITCH_HOOK_FAIL;

constexpr int kPhyAddresses = 32;
constexpr int kMiiRegisters = 32;
constexpr int kMaxSwitchPorts = 8;
constexpr int default_phy_of(int switch_port) {
    return switch_port + 7;
}

constexpr int kMiiBmcr = MII_BMCR;
constexpr int kMiiBmsr = 1;
constexpr u16 kBmcrDefault = 0x3100; /* auto-negotiation on, full duplex, 100 Mb/s */
constexpr u16 kBmsrDefault = 0x7809;
constexpr u16 kBmcrReset = 0x8000;
constexpr u16 kBmcrPowerDown = BMCR_PDOWN;
constexpr u16 kBmcrRestartAn = BMCR_ANRESTART;

/* One request as it came in and as it went back, with the kernel context
 * (timer handler, receive hook, process) of the call. */
struct SwitchRequest {
    u32 when = 0; /* jiffies */
    int hook_id = 0;
    int sub_id = 0;
    bool has_record = false;
    std::array<u32, 9> in{};
    std::array<u32, 9> out{};
    int result = 0;
    host_kernel::Context context; /* where the module made the request */

    u32 cmd() const { return in[0]; }
    u32 phy_addr() const { return in[2]; }
    u32 reg_num() const { return in[3]; }
    u32 value() const { return in[4]; }
    bool failed() const { return result == kSwitchFail; }
};

struct PhyStats {
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::uint64_t an_restarts = 0;
    std::uint64_t resets = 0;
};

class SwitchChip {
  public:
    SwitchChip();

    /* The hook dispatcher, as the module calls it. Thread-safe. */
    int dispatch(int hook_id, int sub_id, void *record);

    /* Host access to the register files: no side effects, not logged. */
    u16 reg(int phy, int reg) const;
    void set_reg(int phy, int reg, u16 value);
    bool powered_down(int phy) const;
    PhyStats phy_stats(int phy) const;

    /* -1 makes the lookup of that switch port fail. */
    int phy_of_switch_port(int switch_port) const;
    /* The switch port has a PHY and it is powered up (one look under the lock). */
    bool link_up(int switch_port) const;
    void set_phy_of_switch_port(int switch_port, int phy);

    /* The request log, oldest first: the last log_limit() requests. */
    std::vector<SwitchRequest> requests() const;
    void clear_requests();
    void set_log_limit(std::size_t n);
    std::uint64_t shutdown_notices() const;
    /* Requests dispatched since the switch was made, logged or not (a
     * count that costs a request nothing, for whoever keeps no log). */
    std::uint64_t requests_served() const;

    /* The next n requests with this command fail (answer -1, record untouched). */
    void fail_next(u32 cmd, unsigned n);
    /* Every request with this command fails until cleared. */
    void fail_all(u32 cmd, bool on);
    void clear_failures();

    /* Called after each request, outside the switch's lock. */
    void set_request_observer(std::function<void(const SwitchRequest &)> observer);

    /* Registers, map, log, statistics and failures as at power-on. A switch
     * that nothing has changed since the last reset is left as it is: every
     * member that changes any of these marks the switch touched (a request,
     * set_reg, set_phy_of_switch_port, fail_next, fail_all); clearing the
     * log or the failures leaves them as a reset does. Of the PHYs, only
     * those a request or set_reg reached since are reset. */
    void power_on_reset();

  private:
    struct Phy {
        std::array<u16, kMiiRegisters> regs{};
        PhyStats stats;
    };
    struct Failure {
        unsigned next = 0;
        bool all = false;
    };

    static void reset_phy(Phy &phy);
    void write_reg(Phy &phy, int reg, u16 value);
    int serve(std::array<u32, 9> &words);
    /* With mutex_ held: a request through the hook, words holding its
     * record's words. Served when it is ours, and then the record rewritten
     * from words; otherwise it fails with the record untouched. */
    int answer(int hook_id, int sub_id, void *record, std::array<u32, 9> &words);
    bool should_fail(u32 cmd);

    mutable std::mutex mutex_;
    std::array<Phy, kPhyAddresses> phys_;
    std::array<int, kMaxSwitchPorts + 1> port_phy_{}; /* index = switch port */
    std::deque<SwitchRequest> log_;
    std::size_t log_limit_ = 1u << 16;
    std::uint64_t shutdown_notices_ = 0;
    std::uint64_t served_ = 0;
    std::map<u32, Failure> failures_;
    /* Something above may differ from power-on (see power_on_reset). */
    bool touched_ = true;
    /* PHYs whose registers or counters may differ from power-on, bit per
     * PHY address (every PHY is reached through serve or set_reg). */
    std::uint32_t phys_touched_ = ~0u;
    static_assert(kPhyAddresses <= 32, "a bit per PHY");
    /* Shared, so that a request takes a reference under the lock instead of
     * copying the function. */
    std::shared_ptr<const std::function<void(const SwitchRequest &)>> observer_;
};

} // namespace sim
