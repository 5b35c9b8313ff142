/* gateway.hpp - the simulated gateway: the gateway services of platform.hpp
 * (receive-hook slot, transmit, switch hook, port map, feature flags, boot
 * flash, SoC registers) around the unchanged module, on the host kernel's
 * virtual clock, with the LAN of lan.hpp plugged into its ports.
 *
 * The module has global state, and so do the gateway services it calls: only
 * one Gateway exists at a time (a second one throws std::logic_error).
 *
 *   sim::Gateway gw({.ports = 4});
 *   gw.load();                        // fresh kernel, fresh module, init
 *   gw.lan().cable(sim::Attach::port(2), sim::Attach::port(3));
 *   gw.run(10 * HZ);
 *   gw.cat("kelvra/loop_detect_status");
 *
 * Ports. LAN ports are numbered 1..port_count(): 8 in the eight-port layout,
 * else the valid entries of the port map (first `ports` entries valid). LAN
 * port p is switch port p, or port_count() + 1 - p when the reverse flag is
 * set; the PHY of that switch port (switch map, default n + 7) carries the
 * port's link.
 *
 * Receive path: a frame reaching LAN port p with its PHY up becomes a new
 * buffer (frames.hpp gives its layout and marker), goes to the installed
 * hook; result nonzero: consumed (the hook freed it); zero: passed to the
 * stack (counted) and freed by the driver. The hook runs in receive-hook
 * context (host_kernel/context.hpp); its verdict on each frame is reported. The driver checks both:
 * a consumed frame still live, a passed frame already freed or changed by the hook, are counted in
 * DriverCounters.
 */
#pragma once

#include "sim/frames.hpp"
#include "sim/lan.hpp"
#include "sim/soc.hpp"
#include "sim/switch.hpp"

#include "gateway_services/services.hpp"
#include "host_kernel/host_kernel.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct Config {
    int ports = 4;           /* default layout: 0..6 valid port-map entries */
    bool eight_port = false; /* ZORSUPPORT_MULTI_SWITCH_EXT_VAL: eight LAN ports */
    std::optional<std::array<s8, 6>> port_map{}; /* instead of the one `ports` makes */
    Profile profile = Profile::Standard;
    FlashType flash = FlashType::Spi;
    bool operator_edition = false; /* ZORSUPPORT_VESKO_VAL */
    bool port_reverse = false;     /* g_port_reverse_kernel */
    Mac station_mac = kDefaultStationMac;
    unsigned hop_budget = kDefaultHopBudget;
    /* The gateway's switch forwards between LAN ports as an unmanaged switch
     * does: broadcasts, multicasts and unknown destinations out of every
     * other port with link, a learned destination out of its port. Off: LAN
     * ports only reach the CPU (which gets every frame either way). */
    bool lan_switching = false;
    /* Source addresses the switch learns at most. A full table learns no
     * new one (frames to it are flooded) but still follows a known address
     * to another port, as a simple switch does; a script that sends from
     * ever new addresses cannot grow it without bound. */
    std::size_t switch_table_limit = 8192;
    std::size_t sent_log_limit = 1u << 16;   /* oldest sent frames are dropped beyond this */
    std::size_t switch_log_limit = 1u << 16; /* and the oldest switch requests */
    LanLimits lan_limits{};
};

/* A frame the module handed to macSend, with the context that sent it: the
 * serial of the context tells one timer run's frames from the next one's. */
struct SentFrame {
    enum class Drop { None, NotProbe, NoNetworkHeader, BadPortBit, NoSuchPort };
    u32 when; /* jiffies */
    Tick tick;
    u32 selector;
    Bytes frame;
    u32 platform_flags;
    u16 protocol;
    std::optional<int> network_offset;
    int port; /* the LAN port it was sent on, 0 when dropped */
    Drop drop;
    host_kernel::Context context;
};

/* What the receive hook made of one frame, told when it has returned. */
struct HookVerdict {
    Tick tick;
    int port;                     /* the LAN port the frame came in on */
    std::span<const u8> frame;    /* as the hook got it (with the switch tag, if any) */
    bool hooked;                  /* false: no hook installed, the stack got it */
    u32 result;                   /* nonzero: the hook consumed the frame */
    host_kernel::Context context; /* the hook's context, its serial */
    bool consumed() const { return result != 0; }
};

struct PortCounters {
    PortWireCounters wire;
    std::uint64_t consumed = 0; /* the hook took the frame */
    std::uint64_t to_stack = 0; /* passed on to the stack */
};

struct DriverCounters {
    std::uint64_t macsend_calls = 0;
    std::uint64_t null_sends = 0; /* macSend with a null buffer */
    std::uint64_t send_drops = 0; /* SentFrame::Drop other than None */
    std::uint64_t rx_frames = 0;  /* buffers handed to the hook (or the stack) */
    std::uint64_t consumed = 0;
    std::uint64_t to_stack = 0;
    std::uint64_t consumed_not_freed = 0; /* hook said consumed, buffer still live */
    std::uint64_t freed_but_passed = 0;   /* hook said not consumed, buffer gone */
    std::uint64_t modified_passed = 0;    /* hook said not consumed, buffer changed */
};

struct RxResult {
    bool delivered = false; /* false: the port's PHY was down */
    u32 hook_result = 0;
};

class Gateway : private host_kernel::EventSource,
                private GatewayPorts,
                private gateway_services::Services {
  public:
    explicit Gateway(Config config = {});
    ~Gateway() override;
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    /* The gateway whose services the module's calls reach, or null. */
    static Gateway *current();

    /* ---- module lifecycle ---- */
    /* A fresh kernel and a fresh module (unloading a loaded one first), then
     * loop_detect_init. `before_init` runs after the resets, just before
     * init: the place for kernel-side failure injection. The gateway's
     * hardware (PHY registers, switch map, LAN) is kept; counters and logs
     * start again. */
    void load(const std::function<void()> &before_init = {});
    void unload();
    bool loaded() const { return loaded_; }
    int init_result() const { return init_result_; }

    /* ---- time ----
     * Frames the module sends are queued and delivered when the current event
     * ends: after each timer handler, receive-hook call or control-file
     * access. Frames sent by module functions a test calls directly wait for
     * deliver(), run() or the next such event. */
    void deliver() { lan_.drain(); }
    void run(Tick ticks);
    /* Runs event by event until done() holds (true) or `limit` ticks passed (false). */
    bool run_until(const std::function<bool()> &done, Tick limit);
    u32 now() const { return host_kernel::now_jiffies(); } /* jiffies */
    Tick ticks() const { return host_kernel::now_ticks(); }

    /* ---- control files ---- */
    host_kernel::ProcRead read(std::string_view path, std::size_t chunk = 4096);
    /* The text of a file; empty when it cannot be read. */
    std::string cat(std::string_view path);
    /* `echo text > path`: the handler's result. */
    int write(std::string_view path, std::string_view text);

    /* ---- kernel log ---- */
    std::vector<std::string> log() const { return host_kernel::printk_lines(); }

    /* ---- hardware ---- */
    SwitchChip &switch_chip() { return switch_; }
    Soc &soc() { return soc_; }
    Lan &lan() { return lan_; }
    const Config &config() const { return config_; }

    int port_count() const override;
    int switch_port_of(int lan_port) const;
    int phy_of(int lan_port) const; /* -1 when its switch port has none */
    bool link_up(int lan_port) const override;

    /* Feature flags and port map, written as the module reads them: at once. */
    void set_eight_port(bool on);
    void set_operator_edition(bool on);
    void set_port_reverse(bool on);
    void set_port_map(const std::array<s8, 6> &map);
    std::array<s8, 6> port_map() const;

    /* ---- driver ---- */
    std::vector<SentFrame> sent() const;
    void clear_sent();
    /* Driver and per-port counters and the sent log back to zero. */
    void clear_counters();
    PortCounters port(int lan_port) const;
    DriverCounters driver() const;
    /* A frame arriving at LAN port p now, from outside the modelled LAN;
     * delivered at once, then whatever it caused. */
    RxResult receive(int lan_port, std::span<const u8> frame);
    void set_frame_observer(std::function<void(const FrameEvent &)> observer,
                            bool each_host_delivery = true) {
        lan_.set_observer(std::move(observer), each_host_delivery);
    }
    /* Called on the sending thread for each macSend, before the frame goes
     * on a wire (null buffers are only counted). */
    void set_send_observer(std::function<void(const SentFrame &)> observer);
    /* Called after each receive-hook call (or pass to the stack without one). */
    void set_verdict_observer(std::function<void(const HookVerdict &)> observer);

    /* The services behind the module's C calls (gateway_services). */
    int transmit(u32 selector, struct sk_buff *skb) override;
    int switch_hook(int hook_id, int sub_id, void *record) override {
        return switch_.dispatch(hook_id, sub_id, record);
    }

  private:
    friend class LoadSnapshot; /* snapshot.cpp: restores what load() sets */

    /* gateway_services::Services: the SoC's registers and flash readers */
    u32 soc_read(u32 addr) override { return soc_.read(addr); }
    u8 spi_read(u32 addr, int mode) override { return soc_.spi_read(addr, mode); }
    u8 nand_read(u32 addr, int mode) override { return soc_.nand_read(addr, mode); }

    /* host_kernel::EventSource */
    std::optional<Tick> next_event() override { return lan_.next_event(); }
    void run_events(Tick now) override { lan_.run_events(now); }
    void after_timer_handler() override { lan_.drain(); }
    /* GatewayPorts */
    u32 port_receive(int lan_port, std::span<const u8> frame) override;
    std::vector<int> switch_forward(int lan_port, std::span<const u8> frame) override;

    void apply_config();
    int transmit_frame(u32 selector, struct sk_buff *skb);
    std::pair<int, SentFrame::Drop> route(u32 platform_flags, std::optional<int> network_offset,
                                          std::span<const u8> frame) const;
    void reset_driver();

    Config config_;
    SwitchChip switch_;
    Soc soc_;
    Lan lan_;
    bool loaded_ = false;
    int init_result_ = 0;

    struct AtomicCounters {
        std::atomic<std::uint64_t> macsend_calls{0}, null_sends{0}, send_drops{0}, rx_frames{0},
            consumed{0}, to_stack{0}, consumed_not_freed{0}, freed_but_passed{0},
            modified_passed{0};
    } counters_;
    std::array<std::atomic<std::uint64_t>, kMaxGatewayPorts + 1> consumed_{}, to_stack_{};

    std::mutex learned_mutex_;
    std::map<Mac, int> learned_; /* source MAC -> the LAN port it was last seen on */

    mutable std::mutex sent_mutex_;
    std::deque<SentFrame> sent_;
    std::function<void(const SentFrame &)> send_observer_;      /* under sent_mutex_ */
    std::function<void(const HookVerdict &)> verdict_observer_; /* under sent_mutex_ */
    /* Whether each is set, read without the lock: a frame nobody observes
     * costs no copy of an empty observer. */
    std::atomic<bool> has_send_observer_{false}, has_verdict_observer_{false};
};

} // namespace sim
