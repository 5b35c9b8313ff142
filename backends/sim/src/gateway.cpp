/* gateway.cpp - the Gateway object: configuration into the platform's
 * globals, module load and unload, the driver's transmit and receive paths,
 * and the clock. */
#include "sim/gateway.hpp"

#include "loopdetect.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

namespace sim {
namespace {

// Ties the simulated switch, LAN and kernel to one loop-detection module. Construction claims a
// single process-wide slot and pushes the configuration into gateway_services; load resets the
// state and starts the module, unload stops it. Frames the module sends pass through transmit and
// route onto the LAN, while frames arriving at a port go through port_receive to the module's hook
// and then through switch_forward to other ports. Calls such as load, read, write and receive
// drain the LAN before they return, so the caller sees the consequences of what was sent.
std::atomic<Gateway *> g_current{nullptr};

constexpr std::size_t kEthHeaderLen = 14;
constexpr std::size_t kEtherTypeOffset = 12;

} // namespace

Gateway *Gateway::current() {
    return g_current.load(std::memory_order_acquire);
}

Gateway::Gateway(Config config) : config_(std::move(config)), lan_(*this) {
    // Checked before the slot is claimed, so this throw leaves nothing to undo. An explicit map or
    // the eight-port layout makes config_.ports irrelevant to the check.
    if (!config_.eight_port && !config_.port_map && (config_.ports < 0 || config_.ports > 6))
        throw std::invalid_argument("the default layout has 0 to 6 LAN ports");
    Gateway *none = nullptr;
    // The exchange succeeds for one caller even when two threads construct at once; the loser
    // throws without touching the winner's pointer.
    if (!g_current.compare_exchange_strong(none, this))
        throw std::logic_error("only one simulated gateway can exist at a time");
    if (!gateway_services::attach(*this)) {
        // A destructor does not run for an object whose constructor threw, so the slot has to be
        // given back here or no later gateway could be built.
        g_current.store(nullptr, std::memory_order_release);
        throw std::logic_error("another gateway serves the module's calls in this process");
    }
    apply_config();
    host_kernel::set_event_source(this);
}

Gateway::~Gateway() {
    // The module is stopped while the event source and the services are still attached, since its
    // shutdown may send frames that unload then drains.
    if (loaded_)
        unload();
    host_kernel::set_event_source(nullptr);
    host_kernel::reset();
    gateway_services::detach(*this); /* the platform's globals go back to unloaded */
    g_current.store(nullptr, std::memory_order_release);
}

void Gateway::apply_config() {
    soc_.configure(config_.profile, config_.flash, config_.station_mac);
    switch_.power_on_reset();
    lan_.set_hop_budget(config_.hop_budget);
    lan_.set_limits(config_.lan_limits);
    switch_.set_log_limit(config_.switch_log_limit);
    set_port_map(config_.port_map
                     ? *config_.port_map
                     : gateway_services::port_map_of(static_cast<std::size_t>(config_.ports)));
    set_eight_port(config_.eight_port);
    set_operator_edition(config_.operator_edition);
    set_port_reverse(config_.port_reverse);
    gateway_services::set_flash(kFlashBase, config_.flash == FlashType::Nand);
    gateway_services::set_receive_hook(nullptr);
}

void Gateway::reset_driver() {
    for (auto *c :
         {&counters_.macsend_calls, &counters_.null_sends, &counters_.send_drops,
          &counters_.rx_frames, &counters_.consumed, &counters_.to_stack,
          &counters_.consumed_not_freed, &counters_.freed_but_passed, &counters_.modified_passed})
        c->store(0);
    for (auto &c : consumed_)
        c.store(0);
    for (auto &c : to_stack_)
        c.store(0);
    clear_sent();
}

void Gateway::load(const std::function<void()> &before_init) {
    if (loaded_)
        unload();
    // Read before the kernel is reset, because rebase subtracts the old time from each host's next
    // send.
    const Tick old_now = ticks();
    host_kernel::reset();
    lan_.rebase(old_now);
    lan_.reset_counters();
    reset_driver();
    switch_.clear_requests();
    soc_.clear_read_counts();
    soc_.clear_flash_reads();
    gateway_services::set_receive_hook(nullptr);

    {
        std::lock_guard lock(learned_mutex_);
        learned_.clear();
    }
    loop_detect_reset_state();
    // Runs after every reset above, so what the callback sets up is still there when the module
    // initialises.
    if (before_init)
        before_init();
    init_result_ = loop_detect_init();
    loaded_ = true;
    // Delivers whatever the module sent while initialising.
    lan_.drain();
}

void Gateway::unload() {
    if (!loaded_)
        return;
    loop_detect_quit();
    loaded_ = false;
    lan_.drain();
}

void Gateway::run(Tick t) {
    // Frames already queued are delivered at the current tick, before the clock moves.
    lan_.drain();
    host_kernel::advance(t);
}

bool Gateway::run_until(const std::function<bool()> &done, Tick limit) {
    lan_.drain();
    // The limit is relative, the end absolute: at tick 100 with a limit of 50 the end is 150. If
    // the last step leaves the clock at 130 and done is still false, the final advance covers the
    // remaining 20 ticks, and done gets one last look.
    const Tick end = ticks() + limit;
    if (done())
        return true;
    while (host_kernel::step(end))
        if (done())
            return true;
    host_kernel::advance(end - ticks());
    return done();
}

host_kernel::ProcRead Gateway::read(std::string_view path, std::size_t chunk) {
    host_kernel::ProcRead r = host_kernel::read_proc_file(path, chunk);
    // The read handler runs module code that may have sent frames; they are delivered before the
    // text is returned.
    lan_.drain();
    return r;
}

std::string Gateway::cat(std::string_view path) {
    host_kernel::ProcRead r = read(path);
    // A failed read gives an empty string, which a caller cannot tell from an empty file; use read
    // when that matters.
    return r.ok() ? r.text : std::string();
}

int Gateway::write(std::string_view path, std::string_view text) {
    const int r = host_kernel::write_proc_file(path, text);
    lan_.drain();
    return r;
}

/* ---- ports and flags ------------------------------------------------------------ */
int Gateway::port_count() const {
    if (gateway_services::eight_port())
        return 8;
    /* Asked for every frame delivered and sent: the driver's map is counted
     * in place, as the module reads it, rather than copied out first. */
    return gateway_services::mapped_ports();
}

int Gateway::switch_port_of(int lan_port) const {
    // Reversal mirrors the numbering: with 4 ports, LAN port 1 becomes switch port 4 and LAN port
    // 4 becomes switch port 1.
    if (gateway_services::port_reverse())
        return port_count() + 1 - lan_port;
    return lan_port;
}

int Gateway::phy_of(int lan_port) const {
    return switch_.phy_of_switch_port(switch_port_of(lan_port));
}

bool Gateway::link_up(int lan_port) const {
    // Tested on the LAN number, before the reversal can turn an out-of-range port into some other
    // number.
    if (lan_port < 1 || lan_port > port_count())
        return false;
    return switch_.link_up(switch_port_of(lan_port));
}

void Gateway::set_eight_port(bool on) {
    gateway_services::set_eight_port(on);
}
void Gateway::set_operator_edition(bool on) {
    gateway_services::set_operator_edition(on);
}
void Gateway::set_port_reverse(bool on) {
    gateway_services::set_port_reverse(on);
}

void Gateway::set_port_map(const std::array<s8, 6> &map) {
    gateway_services::set_port_map(map);
}

std::array<s8, 6> Gateway::port_map() const {
    return gateway_services::port_map();
}

/* ---- driver --------------------------------------------------------------------- */
int Gateway::transmit(u32 selector, struct sk_buff *skb) {
    /* Called by the module: nothing may be thrown back into it. */
    try {
        return transmit_frame(selector, skb);
    } catch (const std::bad_alloc &) {
        // Running out of memory is reported to the module as a failed send and counted with the
        // drops.
        ++counters_.send_drops;
        return -1;
    }
}

/* Where a frame the module sent goes: its LAN port, or why it is dropped
 * (port 0), from its flags, network header mark and port bit. */
std::pair<int, SentFrame::Drop> Gateway::route(u32 platform_flags,
                                               std::optional<int> network_offset,
                                               std::span<const u8> frame) const {
    using Drop = SentFrame::Drop;
    // The tests go from the cheapest to the most specific, and the first that fails names the
    // drop. The frame is not read until the offset is known to lie inside it.
    if ((platform_flags & kProbeFlag) == 0)
        return {0, Drop::NotProbe};
    if (!network_offset || *network_offset < 0 ||
        static_cast<std::size_t>(*network_offset + kPortBitOffset) >= frame.size())
        return {0, Drop::NoNetworkHeader};
    const u8 bits = frame[static_cast<std::size_t>(*network_offset + kPortBitOffset)];
    // The byte must have exactly one bit set. 0x04 has two trailing zeros and so means port 3;
    // 0x00 and 0x05 are both refused as BadPortBit.
    if (std::popcount(bits) != 1)
        return {0, Drop::BadPortBit};
    const int port = std::countr_zero(bits) + 1;
    // A well-formed bit can still name a port this layout lacks, such as 0x20 (port 6) on a
    // gateway with 4 ports.
    if (port > port_count())
        return {0, Drop::NoSuchPort};
    return {port, Drop::None};
}

int Gateway::transmit_frame(u32 selector, struct sk_buff *skb) {
    // Counted ahead of the null test, so macsend_calls includes the null sends.
    ++counters_.macsend_calls;
    if (skb == nullptr) {
        ++counters_.null_sends;
        return -1;
    }
    if (config_.sent_log_limit == 0 && !has_send_observer_.load(std::memory_order_acquire)) {
        /* Nobody keeps or hears the sent frame: its bytes go from the buffer
         * straight onto the wire, and nothing else is made of it. */
        const std::span<const u8> frame(skb_data(skb), skb_len(skb));
        // frame is a view into the skb. The LAN copies it into a pool buffer before transmit
        // returns, which is why kfree_skb has to come after this and not before.
        const auto [port, drop] =
            route(skb_platform_flags(skb), host_kernel::skb_network_offset(skb), frame);
        if (drop != SentFrame::Drop::None)
            ++counters_.send_drops;
        else
            lan_.transmit(port, frame);
        kfree_skb(skb); /* copied into the transmit ring: the buffer is done with */
        return 0;
    }
    // Takes its own copy of the bytes and metadata, so the skb can be freed before the frame is
    // routed. Port and drop are placeholders until route has run.
    SentFrame s{now(),
                ticks(),
                selector,
                host_kernel::skb_bytes(skb),
                skb_platform_flags(skb),
                skb_protocol(skb),
                host_kernel::skb_network_offset(skb),
                0,
                SentFrame::Drop::None,
                host_kernel::current_context()};
    kfree_skb(skb); /* copied into the transmit ring: the buffer is done with */

    const auto [port, drop] = route(s.platform_flags, s.network_offset, s.frame);
    s.drop = drop;
    if (s.drop != SentFrame::Drop::None)
        ++counters_.send_drops;
    s.port = port;
    // Copied under the lock and called outside it, so an observer may call sent() or replace
    // itself without deadlocking on sent_mutex_.
    std::function<void(const SentFrame &)> observer;
    {
        std::lock_guard lock(sent_mutex_);
        observer = send_observer_;
        if (config_.sent_log_limit > 0) {
            sent_.push_back(s);
            // The log keeps the newest frames: with a limit of 3, the fourth one pushes out the
            // first.
            while (sent_.size() > config_.sent_log_limit)
                sent_.pop_front();
        }
    }
    if (observer)
        observer(s);
    /* The log and the observer have seen the frame: its bytes go on the wire. */
    if (port != 0)
        lan_.transmit(port, std::move(s.frame));
    return 0;
}

namespace {

/* What the driver made of a received frame, but its bytes (the frame itself,
 * which outlives the hook): to tell a frame the hook changed and passed on. */
struct MadeBuffer {
    unsigned headroom, tailroom;
    std::optional<int> mac_offset, network_offset;
    u16 protocol;
    std::array<u8, host_kernel::kSkbCbSize> cb;
    u32 platform_flags;

    explicit MadeBuffer(const host_kernel::SkbView &v)
        : headroom(v.headroom), tailroom(v.tailroom), mac_offset(v.mac_offset),
          network_offset(v.network_offset), protocol(v.protocol), platform_flags(v.platform_flags) {
        // The view's cb refers to the buffer's own memory, which the hook may change, so the bytes
        // are copied rather than the view kept.
        std::copy(v.cb.begin(), v.cb.end(), cb.begin());
    }
    // The bytes are compared with the caller's frame instead of a stored copy, so that frame must
    // be unchanged since the buffer was made.
    bool same(const host_kernel::SkbView &v, std::span<const u8> frame) const {
        return std::ranges::equal(v.bytes, frame) && v.headroom == headroom &&
               v.tailroom == tailroom && v.mac_offset == mac_offset &&
               v.network_offset == network_offset && v.protocol == protocol &&
               std::ranges::equal(v.cb, cb) && v.platform_flags == platform_flags;
    }
};

} // namespace

u32 Gateway::port_receive(int lan_port, std::span<const u8> frame) {
    const bool tag = soc_.profile() == Profile::TaggedIngress;
    /* The tagged copy in the thread's room, which the frame keeps until the
     * hook has returned (the buffer gets its own copy); a nested receive on
     * the same thread finds the room taken and makes its own. */
    static thread_local Bytes room;
    Bytes tagged;
    if (tag) {
        tagged = std::move(room);
        with_switch_tag(frame, lan_port, tagged);
    }
    // Everything below, down to the verdict observer, reads rx, so neither tagged nor the caller's
    // frame may be released earlier.
    const std::span<const u8> rx = tag ? std::span<const u8>(tagged) : frame;
    struct sk_buff *skb = host_kernel::make_skb(rx);
    skb_reset_mac_header(skb);
    // A frame shorter than an Ethernet header still reaches the hook, but without a network header
    // or protocol set.
    if (rx.size() >= kEthHeaderLen) {
        skb_set_network_header(skb, static_cast<int>(kEthHeaderLen));
        u16 proto;
        // Copies the two bytes as they stand, which keeps the protocol in network byte order and
        // avoids an unaligned read.
        std::memcpy(&proto, rx.data() + kEtherTypeOffset, sizeof proto);
        skb_set_protocol(skb, proto);
    }
    host_kernel::set_cb_word(skb, ingress_marker(lan_port));
    /* What the hook got: the buffer's bytes are rx, which stays as it was. */
    const MadeBuffer made(host_kernel::skb_view(skb));
    ++counters_.rx_frames;

    // With no hook registered the result stays 0, and the frame counts as passed to the stack.
    const rcv_hook_t hook = gateway_services::receive_hook();
    u32 result = 0;
    host_kernel::Context context;
    if (hook != nullptr) {
        host_kernel::ReceiveHookScope scope;
        context = scope.context();
        result = hook(skb);
    }
    // Asked before the buffer is looked at again, because the hook may have freed it. A non-zero
    // result means the hook took the frame, so it should be gone; with zero it should still exist.
    // The two mismatches have counters of their own.
    const bool live = host_kernel::skb_is_live(skb);
    const std::size_t p = static_cast<std::size_t>(lan_port);
    if (result != 0) {
        ++counters_.consumed;
        ++consumed_[p];
        if (live)
            ++counters_.consumed_not_freed;
    } else {
        ++counters_.to_stack;
        ++to_stack_[p];
        if (!live) {
            ++counters_.freed_but_passed;
        } else {
            // Compared before the buffer is freed, and only when it is still live.
            if (!made.same(host_kernel::skb_view(skb), rx))
                ++counters_.modified_passed;
            kfree_skb(skb); /* the stack is done with it */
        }
    }
    // The flag spares each frame the lock when nobody listens. The function is tested again once
    // copied, since it may have been cleared in between.
    if (has_verdict_observer_.load(std::memory_order_acquire)) {
        std::function<void(const HookVerdict &)> observer;
        {
            std::lock_guard lock(sent_mutex_);
            observer = verdict_observer_;
        }
        if (observer)
            observer(HookVerdict{ticks(), lan_port, rx, hook != nullptr, result, context});
    }
    // Given back after the observer, whose verdict carries a view of these bytes.
    if (tag)
        room = std::move(tagged);
    return result;
}

void Gateway::set_send_observer(std::function<void(const SentFrame &)> observer) {
    std::lock_guard lock(sent_mutex_);
    send_observer_ = std::move(observer);
    // Stored while the lock is held, so flag and function change together; an empty function
    // switches the observer off.
    has_send_observer_.store(static_cast<bool>(send_observer_), std::memory_order_release);
}

void Gateway::set_verdict_observer(std::function<void(const HookVerdict &)> observer) {
    std::lock_guard lock(sent_mutex_);
    verdict_observer_ = std::move(observer);
    has_verdict_observer_.store(static_cast<bool>(verdict_observer_), std::memory_order_release);
}

std::vector<int> Gateway::switch_forward(int lan_port, std::span<const u8> frame) {
    // With switching disabled, or no complete header to read addresses from, the frame goes to no
    // other port.
    if (!config_.lan_switching || frame.size() < kEthHeaderLen)
        return {};
    Mac dst, src;
    std::copy_n(frame.begin(), 6, dst.begin());
    std::copy_n(frame.begin() + 6, 6, src.begin());
    std::lock_guard lock(learned_mutex_);
    // Group addresses are not learned as sources. A known address that shows up on another port is
    // moved there even when the table is full; new addresses need a free entry.
    if ((src[0] & 1) == 0) {
        if (const auto it = learned_.find(src); it != learned_.end())
            it->second = lan_port;
        else if (learned_.size() < config_.switch_table_limit)
            learned_.emplace(src, lan_port);
    }
    // Comes after learning, so frames addressed to the gateway itself also teach where their
    // sender is.
    if (dst == config_.station_mac)
        return {}; /* for the CPU only */
    if ((dst[0] & 1) == 0) {
        // A known destination gets one copy, or none if it sits on the port the frame came from.
        // Learned on port 3, a frame from port 1 yields {3}; unknown on a 4-port gateway, it
        // yields {2, 3, 4}.
        if (const auto it = learned_.find(dst); it != learned_.end())
            return it->second == lan_port ? std::vector<int>{} : std::vector<int>{it->second};
    }
    std::vector<int> out; /* broadcast, multicast or unknown: flood */
    for (int p = 1; p <= port_count(); ++p)
        if (p != lan_port)
            out.push_back(p);
    return out;
}

std::vector<SentFrame> Gateway::sent() const {
    std::lock_guard lock(sent_mutex_);
    return {sent_.begin(), sent_.end()};
}

void Gateway::clear_counters() {
    // This also empties the log of sent frames, not just the numbers.
    reset_driver();
    lan_.reset_counters();
}

void Gateway::clear_sent() {
    std::lock_guard lock(sent_mutex_);
    sent_.clear();
}

PortCounters Gateway::port(int lan_port) const {
    PortCounters c;
    c.wire = lan_.port_counters(lan_port);
    // An invalid port reports zeros instead of indexing outside the arrays.
    if (lan_port >= 1 && lan_port <= kMaxGatewayPorts) {
        c.consumed = consumed_[static_cast<std::size_t>(lan_port)].load();
        c.to_stack = to_stack_[static_cast<std::size_t>(lan_port)].load();
    }
    return c;
}

DriverCounters Gateway::driver() const {
    // Each counter is loaded on its own, so a frame in progress on another thread may show up in
    // some of them and not yet in others.
    return DriverCounters{counters_.macsend_calls.load(),      counters_.null_sends.load(),
                          counters_.send_drops.load(),         counters_.rx_frames.load(),
                          counters_.consumed.load(),           counters_.to_stack.load(),
                          counters_.consumed_not_freed.load(), counters_.freed_but_passed.load(),
                          counters_.modified_passed.load()};
}

RxResult Gateway::receive(int lan_port, std::span<const u8> frame) {
    // Holds the hook's result for this one frame, taken before the drain delivers any replies. A
    // port that is down gives no result, reported as false and 0.
    const std::optional<u32> r = lan_.inject(lan_port, frame);
    lan_.drain();
    return RxResult{r.has_value(), r.value_or(0)};
}

} // namespace sim
