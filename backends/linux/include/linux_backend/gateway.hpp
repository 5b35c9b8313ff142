/* gateway.hpp - the gateway services of platform.hpp on Linux interfaces,
 * around the unchanged module, for the daemon.
 *
 * Driver. LAN port p is the p-th interface of the configuration. Each has a
 * packet socket that does not see its own transmissions, read through a
 * memory-mapped receive ring (rx_ring.hpp; recvmmsg where the kernel refuses
 * the ring, logged, or with plain_receive); every frame received
 * on it becomes a packet buffer with port p's ingress marker (frames.hpp) and
 * goes to the receive hook; a frame the hook does not consume is freed (the
 * kernel's stack has its own copy). macSend sends a probe out of the port its
 * port-bit byte names; anything else is dropped and counted.
 *
 * Switch. Hook 23, sub 0: the port lookup (25) maps the switch port number to
 * a LAN port (the reverse flag numbers them from the other end) and hands out
 * that port's PHY handle (frames.hpp); MII read (0) and write (1) reach the
 * PHY through the kernel's MII ioctls on the port's interface, or, on an
 * interface without them, the port's emulated control register (bmcr.hpp),
 * whose power-down bit sets the interface down and up. A write whose value
 * has bits above 16 set (the module's result of a failed read) is refused
 * rather than sent to a PHY. Request 17 is logged. Each power-down is written
 * to the shut-port record before it is made, each power-up removed once the
 * port is up; a power-up that fails keeps the entry, is logged as a failure
 * (never as a reopening) and is retried when the interface is back.
 *
 * Links. A port is its interface by identity: every call goes by index, and
 * the kernel's link events (link_monitor.hpp) are followed. Renamed, the
 * port keeps its interface under the new name (record and lock follow).
 * Deleted or moved away, the port is logged as gone and its state kept; an
 * interface of its name (or its index) that appears later is the port
 * again: its socket is reopened, it is held down if the module holds it
 * shut, and a failed reopening is retried. A shut port without MII access
 * that anyone sets up is set down again at once, logged.
 *
 * One instance per interface: each port's interface is locked (a root-only
 * lock file per namespace and name under the lock directory) while the
 * gateway is open; a second instance is refused with the holder's pid.
 *
 * Flash and SoC. The station MAC sits in a serial flash image at the offset
 * the module reads; the SoC registers give the standard hardware profile and
 * the serial-flash strap. Flags and the port map follow the configuration.
 *
 * One Gateway exists at a time; the module's state and the platform's
 * globals are the process's. The module's calls reach it through the one
 * gateway-services seam (gateway_services/services.hpp).
 *
 * Files: gateway.cpp (open, start and stop, timers, the power-change log),
 * driver.cpp, switch.cpp, links.cpp, flash_soc.cpp, statistics.cpp, and
 * crash_recovery.cpp (what a new start does about a killed instance's ports).
 */
#pragma once

#include "linux_backend/bmcr.hpp"
#include "linux_backend/config.hpp"
#include "linux_backend/event_loop.hpp"
#include "linux_backend/link_monitor.hpp"
#include "linux_backend/log.hpp"
#include "linux_backend/netif.hpp"
#include "linux_backend/private_files.hpp"
#include "linux_backend/rx_ring.hpp"
#include "linux_backend/shut_record.hpp"

#include "gateway_services/services.hpp"
#include "loopdetect.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace linux_backend {

/* Boot flash and SoC of the Linux gateway. */
constexpr u32 kFlashBase = 0x1FC00000;
constexpr u32 kFlashMacOffset = FLASH_MAC_OFFSET;
constexpr u32 kSocFlashStrapA = SOC_REG_FLASH_A; /* bit 1 clear ... */
constexpr u32 kSocFlashStrapB = SOC_REG_FLASH_B; /* ... and bit 2 set: serial flash */
constexpr u32 kSocFlashStrapBSpi = FLASH_B_SPI;

/* Kernel-log text kept beside the sink: a small ring, as the kernel's is. */
constexpr std::size_t kKernelLogRing = 16 * 1024;

struct PortCounters {
    std::uint64_t rx_frames = 0;
    std::uint64_t rx_consumed = 0;     /* returning probes the hook took */
    std::uint64_t rx_candidates = 0;   /* of rx_frames, read first (CandidateRing) */
    std::uint64_t rx_kernel_drops = 0; /* the socket queue overflowed */
    std::uint64_t rx_errors = 0;
    std::uint64_t tx_frames = 0;
    std::uint64_t tx_errors = 0; /* failed sends (a port that is down) */
};

struct GatewayCosts {
    std::uint64_t rx_batches = 0;
    std::uint64_t rx_ns = 0;      /* in receive(): socket reads and the hook */
    std::uint64_t timer_runs = 0; /* handler batches that fired something */
    std::uint64_t timer_ns = 0;
    std::uint64_t timer_ns_max = 0;
    std::uint64_t tx_dropped = 0; /* frames macSend could not place on a port */
};

/* Where the module runs from at the moment, for the log. */
enum class Context { Idle, Start, Receive, Timer, ControlFile, Stop };

/* A port the module powered down or up, as logged. */
struct PowerChange {
    unsigned port = 0;
    bool down = false;
    Context context = Context::Idle; /* what made the module do it */
    /* Receive: the port whose probe came back, and where; the loop type is 1
     * when they are the same port, 2 otherwise. */
    std::optional<unsigned> probe_port;
    unsigned ingress_port = 0;
    std::string line; /* the log line that follows */
};

class Gateway final : private gateway_services::Services {
  public:
    struct Port {
        std::string name; /* its interface's name now */
        int ifindex = 0;
        int fd = -1;
        RxRing ring;                /* inactive: frames are read with recvmmsg */
        CandidateRing candidates;   /* inactive: every frame comes through fd */
        bool present = true;        /* the interface is here (not deleted, not moved away) */
        bool shut = false;          /* the module holds it powered down */
        bool reopen_failed = false; /* a power-up did not take: kept in the record, retried */
        bool mii = false;           /* the interface answers the MII ioctls */
        u16 mii_phy = 0;
        EmulatedBmcr bmcr; /* used when mii is false */
        PortCounters counters;
    };

    /* Locks the ports' interfaces, opens their packet sockets and the link
     * monitor and finds out which have MII access; changes nothing on any
     * interface. Null, with `error` set, on failure. */
    static std::unique_ptr<Gateway> open(const GatewayConfig &config, LogSink log,
                                         std::string &error);
    ~Gateway();
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    void set_record(ShutRecord *record) { record_ = record; }
    void set_verbose(bool on) { verbose_ = on; }
    /* Told of each power change just before its log line. */
    void set_power_observer(std::function<void(const PowerChange &)> observer) {
        power_observer_ = std::move(observer);
    }
    const MacAddress &station_mac() const { return station_mac_; }
    unsigned port_count() const { return static_cast<unsigned>(ports_.size()); }
    const Port &port(unsigned p) const { return ports_.at(p - 1); }
    const GatewayCosts &costs() const { return costs_; }

    /* Module start and stop (stop reopens the ports it shut). */
    void load();
    void unload();
    bool loaded() const { return loaded_; }

    /* What a killed instance's record lists: brings back this instance's
     * ports (one log line each) and returns the entries to keep in the new
     * record: other namespaces' and other interfaces' (never brought up
     * here), and this instance's own that could not be brought back (retried
     * when the interface is back). Runs before load(). */
    std::vector<ShutPort> bring_back(const RecordContents &left_over, unsigned long long netns,
                                     const std::string &record_path);

    /* Puts the ports' sockets and the link monitor into the loop; the
     * gateway re-watches a port's socket when it reopens it. */
    void serve(EventLoop &loop);
    /* Takes them out again: before the loop goes. */
    void stop_serving();
    /* Event loop entries. */
    void receive(unsigned p);
    void run_timers();
    void link_events();
    /* Runs a control-file handler in process context. */
    template <typename F> auto as_control_file(F &&handler) {
        const Context saved = context_;
        context_ = Context::ControlFile;
        struct Restore {
            Context &c;
            Context saved;
            ~Restore() { c = saved; }
        } restore{context_, saved};
        return handler();
    }
    /* Counters of every port and the costs, one line each, at Notice. */
    void log_stats();

    /* The services behind the module's C calls (gateway_services). */
    int transmit(u32 selector, struct sk_buff *skb) override;
    int switch_hook(int hook_id, int sub_id, void *record) override;
    u32 soc_read(u32 addr) override;
    u8 spi_read(u32 addr, int mode) override;
    u8 nand_read(u32 addr, int mode) override;

  private:
    struct Token {};

  public:
    Gateway(Token, const GatewayConfig &config, LogSink log);

  private:
    /* driver.cpp: port p's socket (and ring: its absence is logged) into
     * `port`, on interface `ifindex`; false with `error` set on failure. */
    bool open_port(Port &port, unsigned p, int ifindex, std::string &error);
    /* Both sockets of the port in one fanout group (the main one at index 0). */
    bool open_fanout(Port &port, int ifindex, std::string &error);
    /* Port p's sockets into the loop, and out again (closing is the caller's). */
    void watch_port(unsigned p);
    void unwatch_port(unsigned p);
    /* Every port's candidate frames that are ready; true if there were any. */
    bool read_candidates();
    void receive_candidates(unsigned p);
    /* A socket error, read (and so cleared) when a socket woke the loop
     * without a frame: ENETDOWN when the port went down. */
    void clear_socket_error(unsigned p, int fd);
    void deliver_ring_frame(unsigned p, const unsigned char *data, std::size_t len,
                            std::uint32_t status, u16 tpid, u16 tci);
    void receive_ring(unsigned p);
    /* The next block of one of port p's rings through the hook: the frames
     * delivered, or nothing when no block was ready. */
    std::optional<std::uint64_t> read_block(unsigned p, RxRing &ring);
    /* statistics.cpp: the kernel's drop count of the port's socket added in. */
    void read_drops(Port &port);
    void receive_socket(unsigned p);
    void deliver(unsigned p, std::span<const u8> frame);
    /* links.cpp */
    void link_event(const LinkEvent &ev);
    void resync_links();
    void port_gone(unsigned p);
    void port_back(unsigned p, int ifindex, const std::string &name);
    void port_renamed(unsigned p, const std::string &name);
    void hold_down(unsigned p, unsigned sender);
    void retry_reopen(unsigned p);
    int set_power(unsigned p, bool up);
    /* A PHY's power through its control register, by interface index. */
    int phy_power(int ifindex, u16 phy, bool up);
    std::string lock_path(const std::string &name) const;
    void log(LogLevel level, const std::string &line) const;
    std::string port_text(unsigned p) const;
    /* The log line (and the observer's news) of a power change; `why` ends a
     * line the context does not explain. */
    void power_changed(unsigned p, bool down, std::string_view why = {});
    int mii_read(Port &port, u16 phy, u16 reg, u32 &value);
    int mii_write(unsigned p, u16 phy, u16 reg, u32 value);
    int lookup(u32 switch_port, u32 &handle);

    GatewayConfig config_;
    LogSink log_;
    std::vector<Port> ports_;
    std::vector<std::unique_ptr<LockFile>> port_locks_; /* one per port, by index */
    InterfaceControl ifctl_;
    std::unique_ptr<LinkMonitor> links_;
    EventLoop *loop_ = nullptr;
    unsigned long long netns_ = 0;
    MacAddress station_mac_{};
    ShutRecord *record_ = nullptr;
    std::function<void(const PowerChange &)> power_observer_;
    bool verbose_ = false;
    bool loaded_ = false;
    Context context_ = Context::Idle;
    /* The frame the hook is looking at, while it does (receive context). */
    std::span<const u8> rx_frame_;
    unsigned rx_port_ = 0;
    GatewayCosts costs_;
    std::vector<u8> rx_buffers_;
};

} // namespace linux_backend
