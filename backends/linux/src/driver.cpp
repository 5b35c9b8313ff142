/* driver.cpp - the Linux gateway's Ethernet driver: per port a packet
 * socket for the frames the receive hook may take and one for all others
 * (one fanout group, or two socket filters where the kernel has no group),
 * each read from a memory-mapped ring (the others in batches with recvmmsg
 * where the kernel refuses the ring, and on one socket for all with plain
 * receive) into packet buffers for the receive hook, and macSend's probes
 * sent out of the port their port-bit byte names. */
#include "linux_backend/gateway.hpp"

#include "internal.hpp"
#include "linux_backend/frames.hpp"

#include "gateway_services/services.hpp"
#include "host_kernel/host_kernel.hpp"
#include "loopdetect.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif
#ifndef PACKET_FANOUT_FLAG_IGNORE_OUTGOING
#define PACKET_FANOUT_FLAG_IGNORE_OUTGOING 0x4000
#endif

namespace linux_backend {
namespace {

using detail::kRxBatch;
using detail::kRxSlot;

constexpr unsigned kRxHeadroom = 32;             /* head room of a received buffer */
constexpr int kRxSocketBuffer = 4 * 1024 * 1024; /* bursts of small frames fit */
constexpr u16 kEthPAll = 0x0003;                 /* every protocol, as ETH_P_ALL */
constexpr std::size_t kAuxSpace = CMSG_SPACE(sizeof(tpacket_auxdata));

} // namespace

namespace detail {

int open_port_socket(int ifindex, bool plain, bool no_candidates, RxRing &ring, std::string &error,
                     std::string &ring_error) {
    /* Protocol 0 until bound: no frames of other interfaces meanwhile. */
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno == EPERM || errno == EACCES
                    ? "missing privileges: a packet socket needs CAP_NET_RAW (run as root)"
                    : "cannot open a packet socket: " + errno_text(errno);
        return -1;
    }
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kRxSocketBuffer, sizeof(int)) < 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kRxSocketBuffer, sizeof(int));
    /* Older kernels lack it; receive() also skips PACKET_OUTGOING frames. */
    ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    if (::setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one)) < 0) {
        error = "cannot ask for packet metadata: " + errno_text(errno);
        ::close(fd);
        return -1;
    }
    if (no_candidates) {
        /* Before the bind, as the ring: no frame unfiltered. */
        std::vector<sock_filter> code = hook_candidate_filter(false);
        sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
        if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) < 0) {
            error = "filter refused: " + errno_text(errno);
            ::close(fd);
            return -1;
        }
    }
    /* Before the bind: frames queued on the socket before a ring would never be read. */
    ring.reset();
    if (plain)
        ring_error = "plain receive asked for";
    else
        ring.setup(fd, ring_error);
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(kEthPAll);
    addr.sll_ifindex = ifindex;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        error = "cannot bind a packet socket: " + errno_text(errno);
        ring.reset();
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace detail

namespace {

/* Puts the bound socket `fd` first in a new fanout group whose selector
 * sends the hook's candidates to the member that joins next (index 1) and
 * every other frame to `fd` (index 0); until that member joins, the
 * selector's answer modulo one sends everything to `fd`. Returns the
 * argument for the second join, or -1 with `error` set. */
int start_fanout_group(int fd, std::string &error) {
    /* The argument: group id in the low 16 bits (0: the kernel picks one),
     * mode and flags in the high 16. The socket's own PACKET_IGNORE_OUTGOING
     * does not apply to a group's frames; older kernels lack the group's
     * flag (receive() skips outgoing frames anyway). */
    int flags = PACKET_FANOUT_CBPF | PACKET_FANOUT_FLAG_IGNORE_OUTGOING;
    int first = (flags | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
    if (::setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &first, sizeof(first)) < 0) {
        flags = PACKET_FANOUT_CBPF;
        first = (flags | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
        if (::setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &first, sizeof(first)) < 0) {
            error = "fanout group refused: " + errno_text(errno);
            return -1;
        }
    }
    int joined = 0;
    socklen_t size = sizeof(joined);
    if (::getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &joined, &size) < 0) {
        error = "fanout group unreadable: " + errno_text(errno);
        return -1;
    }
    /* Low 16 bits: the id the kernel chose. */
    return (joined & 0xFFFF) | (flags << 16);
}

} // namespace

bool Gateway::open_fanout(Port &port, int ifindex, std::string &error) {
    std::string ring_error;
    const int fd = detail::open_port_socket(ifindex, false, false, port.ring, error, ring_error);
    if (fd < 0)
        return false;
    if (!port.ring.active()) {
        error = "no receive ring (" + ring_error + ")";
        ::close(fd);
        return false;
    }
    const int fanout = start_fanout_group(fd, error);
    if (fanout < 0 || !port.candidates.open(ifindex, error, fanout)) {
        port.ring.reset();
        ::close(fd);
        return false;
    }
    /* From here each frame goes to exactly one of the two. */
    std::vector<sock_filter> code = hook_candidate_selector(0, 1);
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    if (::setsockopt(fd, SOL_PACKET, PACKET_FANOUT_DATA, &prog, sizeof(prog)) < 0) {
        error = "fanout selector refused: " + errno_text(errno);
        port.candidates.reset();
        port.ring.reset();
        ::close(fd);
        return false;
    }
    port.fd = fd;
    return true;
}

bool Gateway::open_port(Port &port, unsigned p, int ifindex, std::string &error) {
    const std::string which = "port " + std::to_string(p) + " (" + port.name + ")";
    /* One fanout group: one program per frame, one socket per frame. */
    port.candidates.reset();
    if (!config_.plain_receive && config_.no_fanout)
        log(LogLevel::Notice, which + ": no fanout group asked for: two socket filters");
    if (!config_.plain_receive && !config_.no_fanout) {
        std::string fanout_error;
        if (open_fanout(port, ifindex, fanout_error))
            return true;
        log(LogLevel::Notice,
            which + ": no fanout group (" + fanout_error + "): two socket filters instead");
    }
    /* The candidates' socket first: bound before the other, frames of
     * neither kind are seen twice or lost from the moment the other is.
     * (A failed group has left it closed.) */
    std::string candidate_error = "plain receive asked for";
    if (!config_.plain_receive && !port.candidates.open(ifindex, candidate_error))
        log(LogLevel::Notice, which + ": one socket for all frames (" + candidate_error +
                                  "): a returning probe may wait behind a storm");
    std::string ring_error;
    const int fd = detail::open_port_socket(ifindex, config_.plain_receive,
                                            port.candidates.active(), port.ring, error, ring_error);
    if (fd < 0) {
        port.candidates.reset();
        return false;
    }
    port.fd = fd;
    if (!port.ring.active())
        log(config_.plain_receive ? LogLevel::Debug : LogLevel::Notice,
            which + ": no receive ring (" + ring_error + "): frames are read with recvmmsg");
    return true;
}

void Gateway::watch_port(unsigned p) {
    Port &port = ports_[p - 1];
    if (loop_ == nullptr || port.fd < 0)
        return;
    loop_->watch(port.fd, [this, p] { receive(p); });
    if (port.candidates.active())
        loop_->watch(port.candidates.fd(), [this, p] { receive_candidates(p); });
}

void Gateway::unwatch_port(unsigned p) {
    Port &port = ports_[p - 1];
    if (loop_ == nullptr || port.fd < 0)
        return;
    loop_->unwatch(port.fd);
    if (port.candidates.active())
        loop_->unwatch(port.candidates.fd());
}

/* ---- driver: receive ----------------------------------------------------------- */

/* Every wake-up reads the candidates of every port first: a returning
 * probe waits behind no block of another kind of frame, on any port. The
 * hook takes none of the frames left behind in the big rings, and a frame
 * it does not take changes none of its state (check_rcv returns before its
 * first write for those), so reading the candidates ahead of them changes
 * nothing the module does; among themselves the candidates keep their
 * order. */
void Gateway::receive(unsigned p) {
    Port &port = ports_.at(p - 1);
    if (port.fd < 0)
        return; /* gone since the event was queued */
    const std::uint64_t t0 = detail::now_ns();
    read_candidates();
    if (port.ring.active())
        receive_ring(p);
    else
        receive_socket(p);
    costs_.rx_batches++;
    costs_.rx_ns += detail::now_ns() - t0;
}

void Gateway::receive_candidates(unsigned p) {
    Port &port = ports_.at(p - 1);
    if (!port.candidates.active())
        return; /* gone since the event was queued */
    const std::uint64_t t0 = detail::now_ns();
    if (!read_candidates())
        clear_socket_error(p, port.candidates.fd());
    costs_.rx_batches++;
    costs_.rx_ns += detail::now_ns() - t0;
}

bool Gateway::read_candidates() {
    bool any = false;
    /* One block per port: a flood of candidates does not hold up the rest. */
    for (unsigned p = 1; p <= port_count(); p++) {
        Port &port = ports_[p - 1];
        if (port.candidates.active()) {
            const std::optional<std::uint64_t> n = read_block(p, port.candidates.ring());
            port.counters.rx_candidates += n.value_or(0);
            any |= n.has_value();
        }
    }
    return any;
}

void Gateway::clear_socket_error(unsigned p, int fd) {
    /* Nothing reads a ring's socket that would clear its error, and while
     * it is set the socket stays ready. */
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0 && err != ENETDOWN) {
        ports_[p - 1].counters.rx_errors++;
        log(LogLevel::Debug, port_text(p) + ": receive failed: " + errno_text(err));
    }
}

/* A frame from either ring, `status` its ring status word. */
void Gateway::deliver_ring_frame(unsigned p, const unsigned char *data, std::size_t len,
                                 std::uint32_t status, u16 tpid, u16 tci) {
    if (len > kRxSlot - kVlanTagLen)
        len = kRxSlot - kVlanTagLen; /* truncated: longer than any frame we know */
    if (status & TP_STATUS_VLAN_VALID) {
        /* The tag goes back in a copy: the ring's frame has no room for it. */
        std::span<u8> slot(rx_buffers_.data(), kRxSlot);
        std::memcpy(slot.data(), data, len);
        if (!(status & TP_STATUS_VLAN_TPID_VALID))
            tpid = kTpid8021Q;
        deliver(p, slot.first(reinsert_vlan_tag(slot, len, tpid, tci)));
    } else {
        deliver(p, {data, len});
    }
}

/* One block of the ring per call: the other ports and the timers get their
 * turn between blocks, as between the batches of the plain path. */
void Gateway::receive_ring(unsigned p) {
    /* Woken without a block: a socket error (ENETDOWN when the port went down). */
    if (!read_block(p, ports_[p - 1].ring))
        clear_socket_error(p, ports_[p - 1].fd);
}

std::optional<std::uint64_t> Gateway::read_block(unsigned p, RxRing &ring) {
    tpacket_block_desc *block = ring.ready();
    if (block == nullptr)
        return std::nullopt;
    const auto *base = reinterpret_cast<const unsigned char *>(block);
    const tpacket_hdr_v1 &bh = block->hdr.bh1;
    std::uint64_t delivered = 0;
    std::size_t at = bh.offset_to_first_pkt;
    for (std::uint32_t i = 0; i < bh.num_pkts; i++) {
        /* The kernel's offsets, checked against the block all the same. */
        if (at < sizeof(tpacket_block_desc) || at + sizeof(tpacket3_hdr) > RxRing::kBlockSize)
            break;
        const auto *h = reinterpret_cast<const tpacket3_hdr *>(base + at);
        const auto *from =
            reinterpret_cast<const sockaddr_ll *>(base + at + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
        const std::size_t len = h->tp_snaplen;
        if (h->tp_mac > RxRing::kBlockSize - at || len > RxRing::kBlockSize - at - h->tp_mac)
            break;
        if (from->sll_pkttype != PACKET_OUTGOING) {
            deliver_ring_frame(p, base + at + h->tp_mac, len, h->tp_status, h->hv1.tp_vlan_tpid,
                               h->hv1.tp_vlan_tci);
            delivered++;
        }
        if (h->tp_next_offset == 0)
            break;
        at += h->tp_next_offset;
    }
    /* The kernel marks the blocks it fills while it is dropping frames: the
     * counters then show the drops at once, not only when next asked. */
    const bool losing = bh.block_status & TP_STATUS_LOSING;
    ring.release(block);
    if (losing)
        read_drops(ports_[p - 1]);
    return delivered;
}

void Gateway::receive_socket(unsigned p) {
    Port &port = ports_[p - 1];

    mmsghdr msgs[kRxBatch] = {};
    iovec iov[kRxBatch];
    sockaddr_ll from[kRxBatch];
    alignas(cmsghdr) unsigned char control[kRxBatch][kAuxSpace];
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
        if (from[i].sll_pkttype == PACKET_OUTGOING)
            continue;
        std::size_t len = msgs[i].msg_len;
        if (len > iov[i].iov_len)
            len = iov[i].iov_len; /* truncated: longer than any frame we know */
        std::span<u8> slot(rx_buffers_.data() + static_cast<std::size_t>(i) * kRxSlot, kRxSlot);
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
}

void Gateway::deliver(unsigned p, std::span<const u8> frame) {
    Port &port = ports_[p - 1];
    port.counters.rx_frames++;
    struct sk_buff *skb = host_kernel::make_skb(frame, kRxHeadroom);
    skb_reset_mac_header(skb);
    host_kernel::set_cb_word(skb, ingress_marker(p));

    const rcv_hook_t hook = gateway_services::receive_hook();
    u32 consumed = 0;
    if (hook != nullptr) {
        context_ = Context::Receive;
        rx_frame_ = frame;
        rx_port_ = p;
        consumed = hook(skb);
        rx_frame_ = {};
        context_ = Context::Idle;
    }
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
    std::optional<unsigned> p;
    if (!(skb_platform_flags(skb) & SKB_FLAG_PROBE)) {
        log(LogLevel::Debug, "macSend: frame without the probe flag dropped");
    } else if (net == nullptr || net < data || net + kPortBitOffset >= data + len) {
        log(LogLevel::Debug, "macSend: probe without a network header dropped");
    } else if (!(p = port_of_port_bits(net[kPortBitOffset], port_count()))) {
        /* Ports of the eight-port layout without an interface end here too. */
        log(LogLevel::Debug, "macSend: probe for port bits " + detail::hex(net[kPortBitOffset], 2) +
                                 " has no port to go to");
    }
    if (selector != MACSEND_SELECTOR)
        log(LogLevel::Debug, "macSend: selector " + detail::hex(selector, 8));
    int result = -1;
    if (p) {
        Port &port = ports_[*p - 1];
        if (port.fd < 0) {
            port.counters.tx_errors++; /* gone: logged when it went */
        } else if (::send(port.fd, data, len, MSG_DONTWAIT) == static_cast<ssize_t>(len)) {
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

} // namespace linux_backend
