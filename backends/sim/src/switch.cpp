/* switch.cpp - the integrated switch: request dispatcher, PHY register files,
 * port-to-PHY map, request log and failure injection. */
#include "sim/switch.hpp"

#include "host_kernel/timers.hpp"

#include <cstring>

namespace sim {
namespace {

// Answers the switch requests that arrive through the hook call. dispatch() copies the nine-word
// record, answer() checks the hook ids and serve() carries out the command, after should_fail()
// has had its chance to refuse it. Results go back into the caller's record only on success.
// Changes set touched_ and a bit per PHY in phys_touched_, which lets power_on_reset() redo only
// what has changed. One mutex guards all state, but the observer runs after it is released.
constexpr int kWordCmd = 0;
constexpr int kWordPhy = 2;
constexpr int kWordReg = 3;
constexpr int kWordValue = 4;

// Taking u32 rejects negative numbers too: -1 arrives as 0xFFFFFFFF. The bound also protects the
// shifts that build phys_touched_, so there can be at most 32 PHY addresses.
bool valid_phy(u32 phy) {
    return phy < static_cast<u32>(kPhyAddresses);
}
bool valid_reg(u32 reg) {
    return reg < static_cast<u32>(kMiiRegisters);
}

} // namespace

SwitchChip::SwitchChip() {
    // touched_ and phys_touched_ must start out marking everything as changed, or this first reset
    // would skip the register defaults and the port map.
    power_on_reset();
}

// Leaves the statistics alone, so a reset written through BMCR keeps its counts. power_on_reset()
// clears them itself.
void SwitchChip::reset_phy(Phy &phy) {
    phy.regs.fill(0);
    phy.regs[kMiiBmcr] = kBmcrDefault;
    phy.regs[kMiiBmsr] = kBmsrDefault;
}

void SwitchChip::power_on_reset() {
    std::lock_guard lock(mutex_);
    if (!touched_)
        return; /* nothing has changed since the last reset */
    /* Only the PHYs a request or set_reg reached since: the others are
     * still as the last reset left them. */
    for (std::uint32_t left = phys_touched_; left != 0; left &= left - 1) {
        // ctz finds the lowest set bit and the loop step clears it: 0b10010 resets PHY 1, then PHY
        // 4.
        Phy &phy = phys_[static_cast<std::size_t>(__builtin_ctz(left))];
        reset_phy(phy);
        phy.stats = {};
    }
    phys_touched_ = 0;
    // Switch ports count from 1. Slot 0 is unused and marked as having no PHY.
    port_phy_[0] = -1;
    for (int n = 1; n <= kMaxSwitchPorts; ++n)
        port_phy_[n] = default_phy_of(n);
    // served_, the log limit and the observer are not reset, so requests_served() keeps counting
    // across resets.
    log_.clear();
    shutdown_notices_ = 0;
    failures_.clear();
    touched_ = false;
}

// The caller holds the lock and has checked reg. Only BMCR has side effects; other registers store
// the value as given.
void SwitchChip::write_reg(Phy &phy, int reg, u16 value) {
    ++phy.stats.writes;
    if (reg != kMiiBmcr) {
        phy.regs[reg] = value;
        return;
    }
    if (value & kBmcrReset) {
        /* Reset wins over everything else written with it. */
        reset_phy(phy);
        ++phy.stats.resets;
        return;
    }
    if (value & kBmcrRestartAn)
        ++phy.stats.an_restarts;
    phy.regs[reg] = static_cast<u16>(value & ~kBmcrRestartAn); /* self-clearing */
}

// A standing failure wins and does not use up the counted ones. After fail_next(cmd, 2) two
// requests fail and the third is served.
bool SwitchChip::should_fail(u32 cmd) {
    auto it = failures_.find(cmd);
    if (it == failures_.end())
        return false;
    if (it->second.all)
        return true;
    if (it->second.next == 0)
        return false;
    --it->second.next;
    return true;
}

/* Serves one request on the record's words; called with the lock held. */
int SwitchChip::serve(std::array<u32, 9> &w) {
    const u32 cmd = w[kWordCmd];
    // Tested before the command runs, so an injected failure changes no register, statistic or
    // notice count.
    if (should_fail(cmd))
        return kSwitchFail;
    switch (cmd) {
    case kSwitchPortToPhy: {
        const u32 n = w[kWordValue];
        // The range test comes first because n indexes port_phy_. A negative entry is a port
        // without a PHY.
        if (n < 1 || n > static_cast<u32>(kMaxSwitchPorts) || port_phy_[n] < 0)
            return kSwitchFail;
        w[kWordPhy] = static_cast<u32>(port_phy_[n]);
        return 0;
    }
    case kSwitchMiiRead: {
        if (!valid_phy(w[kWordPhy]) || !valid_reg(w[kWordReg]))
            return kSwitchFail;
        Phy &phy = phys_[w[kWordPhy]];
        // A read changes only the statistics, but the PHY must still be marked or the next reset
        // would leave its read count standing.
        phys_touched_ |= 1u << w[kWordPhy];
        ++phy.stats.reads;
        w[kWordValue] = phy.regs[w[kWordReg]];
        return 0;
    }
    case kSwitchMiiWrite: {
        if (!valid_phy(w[kWordPhy]) || !valid_reg(w[kWordReg]))
            return kSwitchFail;
        phys_touched_ |= 1u << w[kWordPhy];
        // Only the low 16 bits reach the register: 0x12345678 is written as 0x5678.
        write_reg(phys_[w[kWordPhy]], static_cast<int>(w[kWordReg]),
                  static_cast<u16>(w[kWordValue] & 0xFFFF));
        return 0;
    }
    case kSwitchShutdownNotice:
        ++shutdown_notices_;
        return 0;
    default:
        return kSwitchFail;
    }
}

// Must be called with the lock held. A wrong id or null record is refused before serve(), so it
// uses up no injected failure.
int SwitchChip::answer(int hook_id, int sub_id, void *record, std::array<u32, 9> &words) {
    if (hook_id != kSwitchHookId || sub_id != kSwitchHookSub || record == nullptr)
        return kSwitchFail;
    const int result = serve(words);
    // On failure the caller's record keeps the words it came with.
    if (result != kSwitchFail)
        std::memcpy(record, words.data(), sizeof words);
    return result;
}

int SwitchChip::dispatch(int hook_id, int sub_id, void *record) {
    {
        /* Nobody logs or observes requests: serve the record in place. */
        std::unique_lock lock(mutex_);
        // Counts every call, including those that fail. touched_ is set just as broadly, since
        // even a refused request may use up an injected failure.
        ++served_;
        touched_ = true;
        if (log_limit_ == 0 && !observer_) {
            std::array<u32, 9> words{};
            if (record != nullptr)
                std::memcpy(words.data(), record, sizeof words);
            return answer(hook_id, sub_id, record, words);
        }
    }
    // The lock is free here, so the time and context are gathered without holding it.
    SwitchRequest req;
    req.when = host_kernel::now_jiffies();
    req.hook_id = hook_id;
    req.sub_id = sub_id;
    req.has_record = record != nullptr;
    req.context = host_kernel::current_context();
    if (record != nullptr)
        std::memcpy(req.in.data(), record, sizeof req.in);
    std::shared_ptr<const std::function<void(const SwitchRequest &)>> observer;
    {
        std::lock_guard lock(mutex_);
        // Served on a copy, so req.in still shows the request as it came in after the words
        // change.
        std::array<u32, 9> words = req.in;
        req.result = answer(hook_id, sub_id, record, words);
        req.out = req.result == kSwitchFail ? req.in : words;
        // Tested again under the new lock, as the limit may have changed since the first check.
        if (log_limit_ != 0) {
            log_.push_back(req);
            while (log_.size() > log_limit_)
                log_.pop_front();
        }
        // Holding a reference keeps the function alive if another thread replaces the observer
        // while it runs.
        observer = observer_;
    }
    // Called unlocked, so the observer can call back into the chip, for instance reg(), without
    // deadlock.
    if (observer)
        (*observer)(req);
    return req.result;
}

// Reads without counting, unlike a MII read request. Numbers out of range give 0.
u16 SwitchChip::reg(int phy, int reg) const {
    std::lock_guard lock(mutex_);
    if (!valid_phy(static_cast<u32>(phy)) || !valid_reg(static_cast<u32>(reg)))
        return 0;
    return phys_[phy].regs[reg];
}

// Stores the value as it is: no write is counted, and BMCR's reset and restart bits have no effect
// here.
void SwitchChip::set_reg(int phy, int reg, u16 value) {
    std::lock_guard lock(mutex_);
    touched_ = true;
    if (valid_phy(static_cast<u32>(phy)) && valid_reg(static_cast<u32>(reg))) {
        phys_touched_ |= 1u << phy;
        phys_[phy].regs[reg] = value;
    }
}

bool SwitchChip::powered_down(int phy) const {
    std::lock_guard lock(mutex_);
    // A PHY that does not exist is reported as powered down.
    if (!valid_phy(static_cast<u32>(phy)))
        return true;
    return (phys_[phy].regs[kMiiBmcr] & kBmcrPowerDown) != 0;
}

PhyStats SwitchChip::phy_stats(int phy) const {
    std::lock_guard lock(mutex_);
    if (!valid_phy(static_cast<u32>(phy)))
        return {};
    return phys_[phy].stats;
}

bool SwitchChip::link_up(int switch_port) const {
    std::lock_guard lock(mutex_);
    if (switch_port < 1 || switch_port > kMaxSwitchPorts)
        return false;
    const int phy = port_phy_[switch_port];
    // An unmapped port holds -1, which valid_phy() rejects before it can be used as an index.
    return valid_phy(static_cast<u32>(phy)) && (phys_[phy].regs[kMiiBmcr] & kBmcrPowerDown) == 0;
}

int SwitchChip::phy_of_switch_port(int switch_port) const {
    std::lock_guard lock(mutex_);
    if (switch_port < 1 || switch_port > kMaxSwitchPorts)
        return -1;
    return port_phy_[switch_port];
}

// The PHY number is stored unchecked. A negative one makes the port lookup fail; one above the
// range is handed out, but MII requests to it then fail.
void SwitchChip::set_phy_of_switch_port(int switch_port, int phy) {
    std::lock_guard lock(mutex_);
    touched_ = true;
    if (switch_port >= 1 && switch_port <= kMaxSwitchPorts)
        port_phy_[switch_port] = phy;
}

std::vector<SwitchRequest> SwitchChip::requests() const {
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
}

// The oldest entries go first. A limit of 0 empties the log and, with no observer set, lets
// dispatch() take its short path.
void SwitchChip::set_log_limit(std::size_t n) {
    std::lock_guard lock(mutex_);
    log_limit_ = n;
    while (log_.size() > log_limit_)
        log_.pop_front();
}

void SwitchChip::clear_requests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

std::uint64_t SwitchChip::requests_served() const {
    std::lock_guard lock(mutex_);
    return served_;
}

std::uint64_t SwitchChip::shutdown_notices() const {
    std::lock_guard lock(mutex_);
    return shutdown_notices_;
}

// Sets the count rather than adding to it, so n = 0 cancels what is pending. A standing fail_all()
// stays in force.
void SwitchChip::fail_next(u32 cmd, unsigned n) {
    std::lock_guard lock(mutex_);
    touched_ = true;
    failures_[cmd].next = n;
}

void SwitchChip::fail_all(u32 cmd, bool on) {
    std::lock_guard lock(mutex_);
    touched_ = true;
    failures_[cmd].all = on;
}

void SwitchChip::clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

void SwitchChip::set_request_observer(std::function<void(const SwitchRequest &)> observer) {
    // An empty function becomes a null pointer, which is what dispatch() tests to see whether
    // anyone observes.
    auto shared = observer ? std::make_shared<const std::function<void(const SwitchRequest &)>>(
                                 std::move(observer))
                           : nullptr;
    std::lock_guard lock(mutex_);
    observer_ = std::move(shared);
}

} // namespace sim
