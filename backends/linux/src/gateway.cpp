/* gateway.cpp - driver, switch, flash and SoC of the Linux gateway. */
#include "linux_backend/gateway.hpp"

#include "linux_backend/frames.hpp"

#include "detector/state.hpp"
#include "host_kernel/host_kernel.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace linux_backend {
namespace {

// Where the C services find the live gateway. It is null until open() has succeeded and again
// after the destructor; in that time the services answer with -1, 0 or 0xFF. The pointer owns
// nothing.
Gateway *g_current = nullptr;

constexpr unsigned kRxBatch = 32;                /* frames per socket read */
constexpr std::size_t kRxSlot = 9216 + 64;       /* a jumbo frame and a tag to put back */
constexpr unsigned kRxHeadroom = 32;             /* head room of a received buffer */
constexpr int kRxSocketBuffer = 4 * 1024 * 1024; /* bursts of small frames fit */
constexpr u16 kEthPAll = 0x0003;                 /* every protocol, as ETH_P_ALL */
// Room for one auxiliary-data message with its header and padding, the only control data that
// open_port_socket() asks for.
constexpr std::size_t kAuxSpace = CMSG_SPACE(sizeof(tpacket_auxdata));

// The monotonic clock is not moved by changes of the wall clock, so the difference of two readings
// is a valid duration. 2 s and 5 ns give 2,000,000,005.
std::uint64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// The digit count leaves out the 0x prefix and is a minimum, not a limit: hex(0x1f, 4) gives
// 0x001f, while a longer value is printed in full.
std::string hex(u32 v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%0*x", digits, v);
    return buf;
}

/* A packet socket on one interface that does not see its own sends. */
int open_port_socket(int ifindex, std::string &error) {
    /* Protocol 0 until bound: no frames of other interfaces meanwhile. */
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The privilege error gets its own text because it is the one a user can cure by starting the
    // program differently.
    if (fd < 0) {
        error = errno == EPERM || errno == EACCES
                    ? "missing privileges: a packet socket needs CAP_NET_RAW (run as root)"
                    : "cannot open a packet socket: " + errno_text(errno);
        return -1;
    }
    const int one = 1;
    // The forced variant may exceed the system's limit for receive buffers but needs
    // CAP_NET_ADMIN. Without it the plain option asks for the same size and the kernel caps it.
    // Neither result is checked, since a smaller buffer still works.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kRxSocketBuffer, sizeof(int)) < 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kRxSocketBuffer, sizeof(int));
    /* Older kernels lack it; receive() also skips PACKET_OUTGOING frames. */
    ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    // Unlike the options above, this one is required: a VLAN tag the kernel has taken out of a
    // frame is reported only in this metadata, and receive() needs it to rebuild the frame.
    if (::setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one)) < 0) {
        error = "cannot ask for packet metadata: " + errno_text(errno);
        ::close(fd);
        return -1;
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(kEthPAll);
    addr.sll_ifindex = ifindex;
    // Binding sets protocol and interface together and starts the flow of frames, so it comes
    // after all the options. The error text is made before close(), which may change errno.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        error = "cannot bind a packet socket: " + errno_text(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

Gateway *Gateway::current() {
    return g_current;
}

// Allocates all receive slots once, 32 * 9280 = 296,960 bytes, so that receive() needs no
// allocation for its reads.
Gateway::Gateway(Token, const GatewayConfig &config, LogSink log)
    : config_(config), log_(std::move(log)), rx_buffers_(kRxBatch * kRxSlot) {}

// Builds a gateway in steps and returns null with a text in error when one fails. The half-built
// object is then destroyed, and its destructor closes the sockets of the ports already added.
// Nothing of the module runs yet; that is left to load().
std::unique_ptr<Gateway> Gateway::open(const GatewayConfig &config, LogSink log,
                                       std::string &error) {
    // The module's globals and C services exist once per process, so two gateways would overwrite
    // each other's settings.
    if (g_current != nullptr) {
        error = "a gateway is already running in this process";
        return nullptr;
    }
    std::unique_ptr<Gateway> gw;
    // The constructor can throw, for example when the receive buffer cannot be allocated; callers
    // get that as an error text like the other failures.
    try {
        gw = std::make_unique<Gateway>(Token{}, config, std::move(log));
    } catch (const std::exception &e) {
        error = e.what();
        return nullptr;
    }
    // The order of the configured names fixes the port numbers: ports_[0] is port 1, and messages
    // and the module count from 1.
    for (std::size_t i = 0; i < config.ports.size(); i++) {
        Port port;
        port.name = config.ports[i];
        if (int err = gw->ifctl_.index(port.name, port.ifindex); err != 0) {
            error = "port " + std::to_string(i + 1) + ": no interface named " + port.name + " (" +
                    errno_text(err) + ")";
            return nullptr;
        }
        port.fd = open_port_socket(port.ifindex, error);
        if (port.fd < 0) {
            error = "port " + std::to_string(i + 1) + " (" + port.name + "): " + error;
            return nullptr;
        }
        /* A PHY reached through MII must answer a read of its control register. */
        u16 phy = 0, bmcr = 0;
        // Both calls must succeed. Otherwise port.mii is left alone and the port counts as
        // emulated: its control register is then kept in software and its power bit becomes the
        // interface's up or down state.
        if (gw->ifctl_.mii_phy(port.name, phy) == 0 &&
            gw->ifctl_.mii_read(port.name, phy, MII_BMCR, bmcr) == 0) {
            port.mii = true;
            port.mii_phy = phy & kMiiPhyMask;
        }
        gw->ports_.push_back(std::move(port));
    }
    // A configured address wins. Otherwise the first port's address is read, and only if that
    // worked does the last branch check whether it can serve as station address. The port list
    // must not be empty here, as at(0) would throw.
    if (config.mac) {
        gw->station_mac_ = *config.mac;
    } else if (int err = gw->ifctl_.hardware_address(config.ports.at(0), gw->station_mac_);
               err != 0) {
        error = "cannot read the hardware address of " + config.ports[0] + ": " + errno_text(err);
        return nullptr;
    } else if (std::string why = check_station_mac(gw->station_mac_); !why.empty()) {
        error = config.ports[0] + ": " + why + " (give --mac)";
        return nullptr;
    }
    // Published last, so that the C services never reach a gateway that is still being set up or
    // that failed to open.
    g_current = gw.get();
    return gw;
}

// The module stops first, while its sockets and g_current still work, because its stop code may
// call back through the C services. The test of g_current matters for an object whose open()
// failed: it was never published.
Gateway::~Gateway() {
    if (loaded_)
        unload();
    for (Port &p : ports_)
        if (p.fd >= 0)
            ::close(p.fd);
    if (g_current == this)
        g_current = nullptr;
}

// Debug lines pass only in verbose mode, and without a sink every line is dropped. Callers have
// built their text by then, so costly debug texts on busy paths are better put behind verbose_.
void Gateway::log(LogLevel level, const std::string &line) const {
    if (log_ && (level != LogLevel::Debug || verbose_))
        log_(level, line);
}

// Takes a number from 1 up and accepts ones without an interface, so messages can name ports that
// exist only in the switch layout: with four interfaces, port 6 reads "port 6 (no interface)".
std::string Gateway::port_text(unsigned p) const {
    std::string s = "port " + std::to_string(p);
    if (p >= 1 && p <= ports_.size())
        return s + " (" + ports_[p - 1].name + ")";
    return s + " (no interface)";
}

/* ---- module start and stop --------------------------------------------------- */

void Gateway::load() {
    /* Platform globals first: start counts the ports and reads the flash. */
    const std::size_t ports = ports_.size();
    // Each connected port maps to its own index and the rest to -1: with four ports, entries 0 to
    // 3 hold 0 to 3 and later ones -1.
    for (std::size_t i = 0; i < PORT_MAP_ENTRIES; i++)
        __atomic_store_n(&lan_port_map[i], i < ports ? static_cast<s8>(i) : s8{-1},
                         __ATOMIC_RELAXED);
    __atomic_store_n(&ZORSUPPORT_MULTI_SWITCH_EXT_VAL, config_.eight_port ? 1 : 0,
                     __ATOMIC_RELAXED);
    __atomic_store_n(&ZORSUPPORT_VESKO_VAL, config_.operator_edition ? 1 : 0, __ATOMIC_RELAXED);
    __atomic_store_n(&g_port_reverse_kernel, config_.reverse ? 1 : 0, __ATOMIC_RELAXED);
    __atomic_store_n(&flash_base, kFlashBase, __ATOMIC_RELAXED);
    // No reader is offered through this pointer; flash bytes are served by flash_read() through
    // ReadSPIByte.
    __atomic_store_n(&velnand_read_byte, nullptr, __ATOMIC_RELAXED);

    // Installed before the module starts so that its first messages are logged too. The lambda
    // keeps this, so the sink must be removed before the gateway goes away; unload() does that.
    host_kernel::set_printk_sink(
        [this](std::string_view line) { log(LogLevel::Info, "kernel: " + std::string(line)); });
    // The context tells power_changed() on whose behalf a port changes, so it has to be set around
    // each entry into the module.
    context_ = Context::Start;
    loop_detect_init();
    context_ = Context::Idle;
    loaded_ = true;
}

// Does nothing when the module is not loaded, so a second call is harmless. The printk sink is
// removed after loop_detect_quit() so that messages printed during the stop still reach the log.
void Gateway::unload() {
    if (!loaded_)
        return;
    context_ = Context::Stop;
    loop_detect_quit();
    context_ = Context::Idle;
    loaded_ = false;
    host_kernel::set_printk_sink(nullptr);
}

/* ---- driver: receive ----------------------------------------------------------- */

void Gateway::receive(unsigned p) {
    Port &port = ports_.at(p - 1);
    const std::uint64_t t0 = now_ns();

    mmsghdr msgs[kRxBatch] = {};
    iovec iov[kRxBatch];
    sockaddr_ll from[kRxBatch];
    alignas(cmsghdr) unsigned char control[kRxBatch][kAuxSpace];
    // The headers are set up anew on each call because the kernel overwrites the name and control
    // lengths with what it used. Each read is kVlanTagLen shorter than its slot, so a frame can
    // grow by one tag without reaching the next slot.
    for (unsigned i = 0; i < kRxBatch; i++) {
        /* The first bytes stay free for an 802.1Q tag to be put back. */
        iov[i] = {rx_buffers_.data() + i * kRxSlot, kRxSlot - kVlanTagLen};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = kAuxSpace;
    }
    const int n = ::recvmmsg(port.fd, msgs, kRxBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
        /* ENETDOWN: the port went down since the last read, nothing lost. */
        if (errno != EAGAIN && errno != EINTR && errno != ENETDOWN) {
            port.counters.rx_errors++;
            log(LogLevel::Debug, port_text(p) + ": receive failed: " + errno_text(errno));
        }
        return;
    }
    for (int i = 0; i < n; i++) {
        // Copies of frames sent from this host are not arrivals; handing them on would make each
        // probe look as if it had come back.
        if (from[i].sll_pkttype == PACKET_OUTGOING)
            continue;
        std::size_t len = msgs[i].msg_len;
        if (len > iov[i].iov_len)
            len = iov[i].iov_len; /* truncated: longer than any frame we know */
        std::span<u8> slot(rx_buffers_.data() + static_cast<std::size_t>(i) * kRxSlot, kRxSlot);
        // Looks for the metadata message. If it reports a VLAN tag, the tag goes back into the
        // slot and len grows, so the module sees the frame as it was on the wire. A kernel that
        // does not give the tag type is taken to mean 802.1Q.
        for (cmsghdr *c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
             c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
            if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA ||
                c->cmsg_len < CMSG_LEN(sizeof(tpacket_auxdata)))
                continue;
            tpacket_auxdata aux;
            std::memcpy(&aux, CMSG_DATA(c), sizeof(aux));
            if (aux.tp_status & TP_STATUS_VLAN_VALID) {
                const u16 tpid =
                    (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : kTpid8021Q;
                len = reinsert_vlan_tag(slot, len, tpid, aux.tp_vlan_tci);
            }
        }
        deliver(p, slot.first(len));
    }
    costs_.rx_batches++;
    // The time covers the whole batch, the socket read as well as the module's hook. Reads that
    // returned an error do not count.
    costs_.rx_ns += now_ns() - t0;
}

// Wraps one frame in an skb, marks it with its ingress port and offers it to the module's hook.
// The frame points into rx_buffers_ and is valid only until the next receive().
void Gateway::deliver(unsigned p, std::span<const u8> frame) {
    Port &port = ports_[p - 1];
    port.counters.rx_frames++;
    struct sk_buff *skb = host_kernel::make_skb(frame, kRxHeadroom);
    skb_reset_mac_header(skb);
    host_kernel::set_cb_word(skb, ingress_marker(p));

    // The pointer is read once into a local variable, so a hook removed between the test and the
    // call cannot turn into a call through null.
    const rcv_hook_t hook = __atomic_load_n(&check_rcv_hook, __ATOMIC_ACQUIRE);
    u32 consumed = 0;
    if (hook != nullptr) {
        context_ = Context::Receive;
        // Kept for power_changed(), which may run inside the hook and names the probe behind a
        // shutdown. Cleared right after, since the slot is soon reused.
        rx_frame_ = frame;
        rx_port_ = p;
        consumed = hook(skb);
        rx_frame_ = {};
        context_ = Context::Idle;
    }
    // A zero result leaves the skb with us to free. Any other value means the hook has taken it,
    // so from there on only frame may be looked at, never skb.
    if (!consumed) {
        kfree_skb(skb); /* the kernel's stack has its own copy */
        return;
    }
    port.counters.rx_consumed++;
    if (verbose_) {
        const auto bits = probe_port_bits(frame);
        const auto src = bits ? port_of_port_bits(*bits, MAX_LAN_PORTS) : std::nullopt;
        log(LogLevel::Debug, "probe for " + (src ? port_text(*src) : std::string("?")) +
                                 " came back on " + port_text(p));
    }
}

/* ---- driver: transmit ------------------------------------------------------------- */

int Gateway::transmit(u32 selector, struct sk_buff *skb) {
    if (skb == nullptr)
        return -1;
    const unsigned char *data = skb_data(skb);
    const unsigned len = skb_len(skb);
    const unsigned char *net = skb_network_header(skb);
    // Stays empty unless all the checks below pass, and an empty p means drop. The order matters:
    // the port bits may be read only once the network header is known to lie in the frame with
    // that byte before its end.
    std::optional<unsigned> p;
    if (!(skb_platform_flags(skb) & SKB_FLAG_PROBE)) {
        log(LogLevel::Debug, "macSend: frame without the probe flag dropped");
    } else if (net == nullptr || net < data || net + kPortBitOffset >= data + len) {
        log(LogLevel::Debug, "macSend: probe without a network header dropped");
    } else if (!(p = port_of_port_bits(net[kPortBitOffset], port_count()))) {
        /* Ports of the eight-port layout without an interface end here too. */
        log(LogLevel::Debug, "macSend: probe for port bits " + hex(net[kPortBitOffset], 2) +
                                 " has no port to go to");
    }
    // An unexpected selector is only logged and does not stop the frame.
    if (selector != MACSEND_SELECTOR)
        log(LogLevel::Debug, "macSend: selector " + hex(selector, 8));
    int result = -1;
    if (p) {
        Port &port = ports_[*p - 1];
        if (::send(port.fd, data, len, MSG_DONTWAIT) == static_cast<ssize_t>(len)) {
            port.counters.tx_frames++;
            result = 0;
        } else {
            /* A port that is down (shut by us, or without carrier) says ENETDOWN. */
            port.counters.tx_errors++;
            if (errno != ENETDOWN && errno != ENXIO && errno != EAGAIN)
                log(LogLevel::Debug, port_text(*p) + ": send failed: " + errno_text(errno));
        }
    } else {
        costs_.tx_dropped++;
    }
    kfree_skb(skb);
    return result;
}

/* ---- switch ------------------------------------------------------------------------- */

int Gateway::lookup(u32 switch_port, u32 &handle) {
    const unsigned count = static_cast<unsigned>(layout_port_count(config_));
    if (switch_port < 1 || switch_port > count) {
        log(LogLevel::Error, "switch: port lookup for switch port " + std::to_string(switch_port) +
                                 " failed: the switch has ports 1 to " + std::to_string(count));
        return -1;
    }
    // Reversed wiring mirrors the numbers within the layout, not within the connected interfaces.
    // With a count of 8 and six interfaces, switch port 3 becomes port 6, while switch port 1
    // becomes port 8 and fails the next test.
    const unsigned p = config_.reverse ? count + 1 - switch_port : switch_port;
    if (p > ports_.size()) {
        log(LogLevel::Error, "switch: port lookup for " + port_text(p) + " failed: no interface");
        return -1;
    }
    const Port &port = ports_[p - 1];
    handle = phy_handle(p, port.mii ? port.mii_phy : 0);
    return 0;
}

// Reads from the real PHY or, on a port without MII, from the emulated control register. value is
// set only on success, so switch_hook() leaves the request's value alone after a failure.
int Gateway::mii_read(Port &port, u16 phy, u16 reg, u32 &value) {
    if (!port.mii) {
        if (reg != MII_BMCR) {
            log(LogLevel::Error, "switch: MII read of register " + std::to_string(reg) + " of " +
                                     port.name + " failed: only the control register is emulated");
            return -1;
        }
        value = port.bmcr.read();
        return 0;
    }
    u16 v = 0;
    if (int err = ifctl_.mii_read(port.name, phy, reg, v); err != 0) {
        log(LogLevel::Error, "switch: MII read of PHY " + std::to_string(phy) + " register " +
                                 std::to_string(reg) + " on " + port.name +
                                 " failed: " + errno_text(err));
        return -1;
    }
    value = v;
    return 0;
}

// Writes a PHY register and turns a change of the power-down bit into a record entry and a log
// line. A port is recorded before it is shut and removed only after it is up again: a crash in
// between leaves at worst an entry for a port that is already up, never a shut port that nobody
// knows of.
int Gateway::mii_write(unsigned p, u16 phy, u16 reg, u32 value) {
    Port &port = ports_[p - 1];
    if (value > 0xFFFF) {
        /* All ones above bit 15: the value came from a read that failed. */
        log(LogLevel::Error, "switch: MII write of " + hex(value, 8) + " to register " +
                                 std::to_string(reg) + " of " + port_text(p) +
                                 " refused: it rests on a failed read");
        return -1;
    }
    const u16 v = static_cast<u16>(value);
    const bool down = (v & BMCR_POWER_DOWN_BIT) != 0;

    if (!port.mii) {
        if (reg != MII_BMCR) {
            log(LogLevel::Error, "switch: MII write to register " + std::to_string(reg) + " of " +
                                     port.name + " failed: only the control register is emulated");
            return -1;
        }
        // Only a change from up to down is recorded; repeating the write to a port already down
        // does not rewrite the file.
        const bool was_down = port.bmcr.powered_down();
        if (down && !was_down && record_ != nullptr)
            if (std::string err = record_->add({port.name, PortKind::Admin, 0}); !err.empty())
                log(LogLevel::Error, err);
        const EmulatedBmcr::WriteResult r = port.bmcr.write(v);
        // The interface is touched only when the power bit really changed, so other writes to the
        // control register cause no link event.
        if (r.power != EmulatedBmcr::Power::Unchanged) {
            const bool up = r.power == EmulatedBmcr::Power::Up;
            if (int err = ifctl_.set_up(port.name, up); err != 0)
                log(LogLevel::Error,
                    "cannot set " + port.name + (up ? " up: " : " down: ") + errno_text(err));
            if (up && record_ != nullptr)
                if (std::string e = record_->remove(port.name); !e.empty())
                    log(LogLevel::Error, e);
            power_changed(p, !up);
        }
        if (r.an_restarted)
            log(LogLevel::Debug, port_text(p) + ": auto-negotiation restarted");
        return 0;
    }

    // If the old state cannot be read, the default makes the write count as a change: with the
    // power-down bit set, was_down starts as false and powering_down becomes true; with it clear,
    // was_down is true and powering_up follows. For other registers both stay false.
    bool was_down = !down; /* unknown: take the write as a change */
    if (reg == MII_BMCR) {
        u16 cur = 0;
        if (ifctl_.mii_read(port.name, phy, reg, cur) == 0)
            was_down = (cur & BMCR_POWER_DOWN_BIT) != 0;
    }
    const bool powering_down = reg == MII_BMCR && down && !was_down;
    const bool powering_up = reg == MII_BMCR && !down && was_down;
    // A record that cannot be written is logged but does not stop the shutdown, since breaking the
    // loop comes first.
    if (powering_down && record_ != nullptr)
        if (std::string err = record_->add({port.name, PortKind::Mii, phy}); !err.empty())
            log(LogLevel::Error, err);
    if (int err = ifctl_.mii_write(port.name, phy, reg, v); err != 0) {
        log(LogLevel::Error, "switch: MII write of " + hex(v, 4) + " to PHY " +
                                 std::to_string(phy) + " register " + std::to_string(reg) + " on " +
                                 port.name + " failed: " + errno_text(err));
        if (powering_down && record_ != nullptr)
            record_->remove(port.name); /* still up: nothing to bring back */
        return -1;
    }
    if (powering_up && record_ != nullptr)
        if (std::string e = record_->remove(port.name); !e.empty())
            log(LogLevel::Error, e);
    if (powering_down || powering_up)
        power_changed(p, powering_down);
    if (reg == MII_BMCR && (v & BMCR_RESTART_AN_BIT))
        log(LogLevel::Debug, port_text(p) + ": auto-negotiation restarted");
    return 0;
}

// Writes the one notice for a port that was shut or reopened. The reason comes from context_, so
// it is right only while the entry point that led here has set it.
void Gateway::power_changed(unsigned p, bool down) {
    std::string line = port_text(p) + (down ? " shut" : " reopened");
    switch (context_) {
    case Context::Receive: {
        // The limit is MAX_LAN_PORTS rather than the number of interfaces, so a probe naming a
        // port without one is still reported by number. A probe for port 2 seen on port 2 is type
        // 1, on port 3 type 2.
        const auto bits = probe_port_bits(rx_frame_);
        const auto src = bits ? port_of_port_bits(*bits, MAX_LAN_PORTS) : std::nullopt;
        if (src)
            line += ": the probe for " + port_text(*src) + " came back on " + port_text(rx_port_) +
                    ", loop type " + (*src == rx_port_ ? "1" : "2");
        else
            line += ": a probe came back on " + port_text(rx_port_);
        break;
    }
    case Context::Timer:
        if (!down)
            line += " after the recovery period";
        break;
    case Context::ControlFile:
        line += " by a control-file write";
        break;
    case Context::Stop:
        line += " at stop";
        break;
    case Context::Start:
    case Context::Idle:
        break;
    }
    log(LogLevel::Notice, line);
}

// Serves the module's switch requests and returns results inside the same record: a handle in
// phy_addr, a register value in value. The module first asks for a port's handle, then uses it for
// reads and writes. record must point to a switch_request, as only null is tested. Returns 0 on
// success and -1 otherwise.
int Gateway::switch_hook(int hook_id, int sub_id, void *record) {
    if (hook_id != SWITCH_HOOK_ID || sub_id != SWITCH_HOOK_SUB || record == nullptr) {
        log(LogLevel::Error, "switch: hook " + std::to_string(hook_id) + "/" +
                                 std::to_string(sub_id) + " is not served");
        return -1;
    }
    auto *req = static_cast<switch_request *>(record);
    const unsigned count = port_count();
    switch (req->cmd) {
    case SWITCH_REQ_PORT_TO_PHY: {
        u32 handle = 0;
        if (lookup(req->value & 0xFFFF, handle) != 0)
            return -1;
        req->phy_addr = handle;
        log(LogLevel::Debug, "switch: switch port " + std::to_string(req->value & 0xFFFF) +
                                 " has PHY " + hex(handle, 4));
        return 0;
    }
    case SWITCH_REQ_MII_READ:
    case SWITCH_REQ_MII_WRITE: {
        const bool write = req->cmd == SWITCH_REQ_MII_WRITE;
        // The handle comes back from the module, so it is decoded against the number of connected
        // ports before it is used as an index into ports_.
        const auto at = decode_phy_handle(req->phy_addr, count);
        if (!at) {
            log(LogLevel::Error, std::string("switch: MII ") + (write ? "write" : "read") +
                                     " of PHY " + hex(req->phy_addr, 4) + " failed: no such PHY");
            return -1;
        }
        // MII register numbers have five bits, 0 to 31. The test comes before the cast to 16 bits,
        // which could turn a large number into a valid one.
        if (req->reg_num > 31) {
            log(LogLevel::Error,
                "switch: MII register " + std::to_string(req->reg_num) + " does not exist");
            return -1;
        }
        const u16 reg = static_cast<u16>(req->reg_num);
        if (!write) {
            u32 value = 0;
            if (mii_read(ports_[at->port - 1], at->mii_phy, reg, value) != 0)
                return -1;
            req->value = value;
            log(LogLevel::Debug, "switch: " + port_text(at->port) + " register " +
                                     std::to_string(reg) + " reads " + hex(value, 4));
            return 0;
        }
        log(LogLevel::Debug, "switch: " + port_text(at->port) + " register " + std::to_string(reg) +
                                 " written with " + hex(req->value, 4));
        return mii_write(at->port, at->mii_phy, reg, req->value);
    }
    case SWITCH_REQ_SHUTDOWN_NOTICE:
        log(LogLevel::Info, "switch: shutdown notice (request 17)");
        return 0;
    default:
        log(LogLevel::Error, "switch: request " + std::to_string(req->cmd) + " is not served");
        return -1;
    }
}

/* ---- flash and SoC ------------------------------------------------------------------- */

u32 Gateway::soc_read(u32 addr) const {
    /* Standard profile: no chip family of the special profiles, no straps. */
    if (addr == kSocFlashStrapB)
        return kSocFlashStrapBSpi;
    return 0;
}

// Only the station address is present in this flash. The first comparison keeps the unsigned
// subtraction from wrapping: mac_at + 5 gives the last of six bytes, mac_at + 6 and anything below
// mac_at give 0xFF.
u8 Gateway::flash_read(u32 addr) const {
    const u32 mac_at = kFlashBase + kFlashMacOffset;
    if (addr >= mac_at && addr - mac_at < station_mac_.size())
        return station_mac_[addr - mac_at];
    return 0xFF; /* erased flash */
}

/* ---- timers and statistics ------------------------------------------------------------ */

void Gateway::run_timers() {
    const std::uint64_t t0 = now_ns();
    const Context saved = context_;
    context_ = Context::Timer;
    const std::size_t fired = host_kernel::run_expired();
    context_ = saved;
    if (fired == 0)
        return;
    const std::uint64_t took = now_ns() - t0;
    costs_.timer_runs++;
    costs_.timer_ns += took;
    if (took > costs_.timer_ns_max)
        costs_.timer_ns_max = took;
}

void Gateway::log_stats() {
    std::uint64_t frames = 0;
    for (unsigned p = 1; p <= port_count(); p++) {
        Port &port = ports_[p - 1];
        tpacket_stats st{};
        socklen_t len = sizeof(st);
        // Because reading resets the kernel's count, drops are added up here; reading the
        // statistics elsewhere would lose them from these totals.
        if (::getsockopt(port.fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0)
            port.counters.rx_kernel_drops += st.tp_drops; /* the kernel resets them on read */
        const PortCounters &c = port.counters;
        frames += c.rx_frames;
        log(LogLevel::Notice,
            "stats: " + port_text(p) + (port.mii ? " mii" : " emulated") + " rx " +
                std::to_string(c.rx_frames) + " consumed " + std::to_string(c.rx_consumed) +
                " dropped-by-kernel " + std::to_string(c.rx_kernel_drops) + " rx-errors " +
                std::to_string(c.rx_errors) + " tx " + std::to_string(c.tx_frames) + " tx-errors " +
                std::to_string(c.tx_errors));
    }
    const GatewayCosts &k = costs_;
    // Whole-number mean, with 0 for an empty count instead of a division by zero: 1000 ns over 3
    // frames gives 333.
    const auto per = [](std::uint64_t ns, std::uint64_t n) {
        return std::to_string(n ? ns / n : 0);
    };
    log(LogLevel::Notice,
        "stats: receive " + std::to_string(frames) + " frames in " + std::to_string(k.rx_batches) +
            " reads, " + std::to_string(k.rx_ns) + " ns (" + per(k.rx_ns, frames) +
            " per frame); timers " + std::to_string(k.timer_runs) + " runs, " +
            std::to_string(k.timer_ns) + " ns (" + per(k.timer_ns, k.timer_runs) + " mean, " +
            std::to_string(k.timer_ns_max) + " max); tx dropped " + std::to_string(k.tx_dropped));
}

/* ---- crash recovery ----------------------------------------------------------------- */

unsigned long long current_netns() {
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0)
        return 0;
    return static_cast<unsigned long long>(st.st_ino);
}

// Reopens ports that an earlier run shut and left in its record. Unreadable lines are reported
// even if no port is listed, and a port that fails does not keep the others from being tried.
void bring_back(const RecordContents &left, unsigned long long netns,
                const std::string &record_path, const LogSink &log) {
    const auto say = [&](LogLevel l, const std::string &s) {
        if (log)
            log(l, s);
    };
    for (const std::string &problem : left.problems)
        say(LogLevel::Error, record_path + ": " + problem);
    if (left.ports.empty())
        return;
    const std::string who =
        "loopdetectd" + (left.pid ? " pid " + std::to_string(left.pid) : std::string());
    // Interface names are unique only within a namespace, so the same name here could be a
    // different interface. If either side is unknown, the names are taken as local.
    if (left.netns != 0 && netns != 0 && left.netns != netns) {
        say(LogLevel::Error, record_path + " lists ports shut by " + who +
                                 " in another network namespace; they are not touched here");
        return;
    }
    InterfaceControl ifctl;
    for (const ShutPort &port : left.ports) {
        int err = 0;
        if (port.kind == PortKind::Admin) {
            err = ifctl.set_up(port.name, true);
        } else {
            u16 bmcr = 0;
            err = ifctl.mii_read(port.name, port.mii_phy, MII_BMCR, bmcr);
            // A port already powered up is left alone, so its link does not drop. Otherwise the
            // other bits are kept, the power-down bit is cleared and negotiation restarts: 0x1940
            // becomes 0x1340.
            if (err == 0 && (bmcr & BMCR_POWER_DOWN_BIT))
                err = ifctl.mii_write(
                    port.name, port.mii_phy, MII_BMCR,
                    static_cast<u16>((bmcr & ~BMCR_POWER_DOWN_BIT) | BMCR_RESTART_AN_BIT));
        }
        if (err != 0)
            say(LogLevel::Error,
                "cannot bring back " + port.name + ", shut by " + who + ": " + errno_text(err));
        else
            say(LogLevel::Notice,
                port.name + " brought back up: " + who + " had shut it and did not stop");
    }
}

} // namespace linux_backend
