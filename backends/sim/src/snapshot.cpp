/* snapshot.cpp - a loaded gateway kept and brought back: the module's state
 * instance, the kernel's state and the gateway's bookkeeping of one load. */
#include "sim/snapshot.hpp"

#include "gateway_services/services.hpp"
#include "host_kernel/snapshot.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <stdexcept>

namespace sim {
namespace {

// Keeps a gateway as its module's load left it and brings that state back without running the load
// again. take() copies the module's state bytes, the kernel, the receive hook, the init result,
// the SoC counts and the set-up that init depended on. restore() first checks that the gateway
// still has that set-up, then puts the module's bytes back, then the kernel, then the gateway's
// own bookkeeping. restore_counts() is the light path: it rewinds counters and logs on a gateway
// that is still loaded.
template <typename T> T get_global(const T &var) {
    return __atomic_load_n(&var, __ATOMIC_RELAXED);
}

constexpr std::size_t kMacLen = 6;

/* Everything loop_detect_init reads from the gateway. */
struct Setup {
    gateway_services::PortMap port_map{};
    bool eight_port = false;
    bool operator_edition = false;
    bool port_reverse = false;
    u32 flash_base = 0;
    nand_read_fn nand = nullptr;
    u32 flash_a = 0;
    u32 flash_b = 0;
    std::array<u8, kMacLen> flash_mac{};
    // Compares member by member, so a field added here takes part in matches() without further
    // work, provided setup_of() fills it.
    bool operator==(const Setup &) const = default;
};

Setup setup_of(const Gateway &gw_const) {
    Gateway &gw = const_cast<Gateway &>(gw_const); /* peek and flash() are not const */
    Setup s;
    s.port_map = gateway_services::port_map();
    s.eight_port = gateway_services::eight_port();
    s.operator_edition = gateway_services::operator_edition();
    s.port_reverse = gateway_services::port_reverse();
    s.flash_base = get_global(flash_base);
    s.nand = get_global(velnand_read_byte);
    // registers() and flash() bypass the read counters and the flash log, so a comparison leaves
    // the counts it may be guarding unchanged.
    const SocRegisters regs = gw.soc().registers();
    s.flash_a = regs.flash_a;
    s.flash_b = regs.flash_b;
    const std::span<u8> flash = gw.soc().flash();
    // A flash too short to hold the whole address leaves flash_mac all zero instead of copying
    // past the end.
    if (flash.size() >= kStationMacOffset + kMacLen)
        std::copy_n(flash.begin() + kStationMacOffset, kMacLen, s.flash_mac.begin());
    return s;
}

} // namespace

// take() initialises this by position, so the order of these fields and of its initialiser list
// must change together.
struct LoadSnapshot::State {
    ModuleState module;
    std::vector<unsigned char> module_copy;
    rcv_hook_t hook = nullptr;
    int init_result = 0;
    host_kernel::Snapshot kernel;
    Setup setup;
    Tick at = 0;
    std::array<std::uint64_t, Soc::kRegisterCount> soc_reads_by_reg{};
    std::map<u32, std::uint64_t> soc_unknown_reads_by_addr;
    std::uint64_t soc_reads = 0;
    std::uint64_t soc_unknown_reads = 0;
    std::vector<FlashRead> flash_reads;
};

// Replaces all five fields under one lock, so a concurrent reader cannot see old and new counts
// mixed.
void LoadSnapshot::restore_soc_counts(Gateway &gw, const State &s) {
    std::lock_guard lock(gw.soc_.mutex_);
    gw.soc_.reads_by_reg_ = s.soc_reads_by_reg;
    gw.soc_.unknown_reads_by_addr_ = s.soc_unknown_reads_by_addr;
    gw.soc_.reads_ = s.soc_reads;
    gw.soc_.unknown_reads_ = s.soc_unknown_reads;
    gw.soc_.flash_reads_ = s.flash_reads;
}

LoadSnapshot LoadSnapshot::take(Gateway &gw, ModuleState module) {
    if (!gw.loaded_)
        throw std::logic_error("load snapshot of a gateway whose module is not loaded");
    if (module.storage == nullptr || module.size == 0)
        throw std::invalid_argument("load snapshot without the module's state instance");
    // Received frames, macSend calls or logged switch requests mean the gateway has worked since
    // its load, and its state is no longer what init left.
    const DriverCounters d = gw.driver();
    if (d.rx_frames != 0 || d.macsend_calls != 0 || !gw.switch_.requests().empty())
        throw std::logic_error("load snapshot of a gateway that has run since its load");
    // Copied before module is moved into the State below, which also keeps the storage address
    // that restore() writes back to.
    const auto *bytes = static_cast<const unsigned char *>(module.storage);
    std::vector<unsigned char> copy(bytes, bytes + module.size);
    auto s = std::make_shared<State>(State{std::move(module),
                                           std::move(copy),
                                           gateway_services::receive_hook(),
                                           gw.init_result_,
                                           host_kernel::Snapshot::take(),
                                           setup_of(gw),
                                           gw.ticks(),
                                           {},
                                           {},
                                           0,
                                           0,
                                           {}});
    {
        // Locked only now because setup_of() above takes the same mutex through registers().
        std::lock_guard lock(gw.soc_.mutex_);
        s->soc_reads_by_reg = gw.soc_.reads_by_reg_;
        s->soc_unknown_reads_by_addr = gw.soc_.unknown_reads_by_addr_;
        s->soc_reads = gw.soc_.reads_;
        s->soc_unknown_reads = gw.soc_.unknown_reads_;
        s->flash_reads = gw.soc_.flash_reads_;
    }
    return LoadSnapshot(std::move(s));
}

bool LoadSnapshot::matches(const Gateway &gw) const {
    return setup_of(gw) == state_->setup;
}

void LoadSnapshot::restore(Gateway &gw) const {
    restore(gw, true);
}

// Overwrites a loaded module's state without gw.unload(), so nothing its exit would do takes
// place.
void LoadSnapshot::restore_skipping_exit(Gateway &gw) const {
    restore(gw, false);
}

void LoadSnapshot::restore_counts(Gateway &gw) const {
    const State &s = *state_;
    if (!gw.loaded_)
        throw std::logic_error("load snapshot's counts restored onto an unloaded gateway");
    s.kernel.restore_counts();
    gw.lan_.reset_counters();
    gw.reset_driver();
    gw.switch_.clear_requests();
    restore_soc_counts(gw, s);
}

void LoadSnapshot::restore(Gateway &gw, bool run_exit) const {
    const State &s = *state_;
    // Checked before anything is changed: a mismatch throws and leaves the gateway as it was.
    if (!matches(gw))
        throw std::logic_error("load snapshot restored onto a gateway with another set-up");
    // Unloading has to come before the copy below, while the state instance still holds the
    // running module's own data.
    if (gw.loaded_ && run_exit)
        gw.unload();
    // Read before the kernel is restored, since rebase() below needs the tick from before that.
    const Tick old_now = gw.ticks();

    /* The module's state instance as init left it, then the kernel, whose
     * pending timers live in that instance. */
    std::memcpy(s.module.storage, s.module_copy.data(), s.module_copy.size());
    // Follows the memcpy because the copied bytes would overwrite whatever entry_moved changes in
    // the state instance. The callback is optional.
    for (const auto &[from, to] : s.kernel.restore())
        if (s.module.entry_moved)
            s.module.entry_moved(from, to);

    // With a snapshot taken at tick 100 and a clock at 250, this passes 150. A clock at or behind
    // the snapshot passes 0.
    gw.lan_.rebase(old_now > s.at ? old_now - s.at : 0);
    gw.lan_.reset_counters();
    gw.reset_driver();
    gw.switch_.clear_requests();
    restore_soc_counts(gw, s);
    gateway_services::set_receive_hook(s.hook);
    gw.init_result_ = s.init_result;
    // Set by hand, as no load ran to set it.
    gw.loaded_ = true;
    gw.lan_.drain();
}

} // namespace sim
