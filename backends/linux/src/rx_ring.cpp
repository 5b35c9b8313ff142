/* rx_ring.cpp - the memory-mapped receive ring of a port's packet socket. */
#include "linux_backend/rx_ring.hpp"

#include "linux_backend/netif.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace linux_backend {

RxRing::RxRing(RxRing &&other) noexcept
    : map_(std::exchange(other.map_, nullptr)), size_(std::exchange(other.size_, 0)),
      blocks_(std::exchange(other.blocks_, 0)), next_(std::exchange(other.next_, 0)) {}

RxRing &RxRing::operator=(RxRing &&other) noexcept {
    if (this != &other) {
        reset();
        map_ = std::exchange(other.map_, nullptr);
        size_ = std::exchange(other.size_, 0);
        blocks_ = std::exchange(other.blocks_, 0);
        next_ = std::exchange(other.next_, 0);
    }
    return *this;
}

bool RxRing::setup(int fd, std::string &error, unsigned blocks) {
    reset();
    const int version = TPACKET_V3;
    if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) < 0) {
        error = "TPACKET_V3 refused: " + errno_text(errno);
        return false;
    }
    tpacket_req3 req{};
    req.tp_block_size = kBlockSize;
    req.tp_block_nr = blocks;
    /* Frames have no fixed slot in a V3 block; the kernel only checks that
     * the numbers agree. */
    req.tp_frame_size = 2048;
    req.tp_frame_nr = kBlockSize / req.tp_frame_size * blocks;
    req.tp_retire_blk_tov = kBlockTimeoutMs;
    req.tp_feature_req_word = 0; /* no receive hash wanted */
    if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) < 0) {
        error = "receive ring refused: " + errno_text(errno);
        const int v1 = TPACKET_V1; /* back to the version a plain socket has */
        ::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v1, sizeof(v1));
        return false;
    }
    const std::size_t size = std::size_t{kBlockSize} * blocks;
    void *map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) {
        error = "receive ring cannot be mapped: " + errno_text(errno);
        tpacket_req3 none{};
        ::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &none, sizeof(none));
        const int v1 = TPACKET_V1;
        ::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v1, sizeof(v1));
        return false;
    }
    map_ = static_cast<unsigned char *>(map);
    size_ = size;
    blocks_ = blocks;
    next_ = 0;
    return true;
}

void RxRing::reset() {
    if (map_ != nullptr)
        ::munmap(map_, size_);
    map_ = nullptr;
    size_ = 0;
    blocks_ = 0;
    next_ = 0;
}

tpacket_block_desc *RxRing::ready() {
    if (map_ == nullptr)
        return nullptr;
    auto *block = reinterpret_cast<tpacket_block_desc *>(map_ + std::size_t{next_} * kBlockSize);
    /* Acquire: the frames the kernel wrote before it handed the block over. */
    if (!(__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER))
        return nullptr;
    return block;
}

void RxRing::release(tpacket_block_desc *block) {
    /* Release: every read of the block is done before the kernel refills it. */
    __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    next_ = (next_ + 1) % blocks_;
}

CandidateRing::CandidateRing(CandidateRing &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), ring_(std::move(other.ring_)) {}

CandidateRing &CandidateRing::operator=(CandidateRing &&other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        ring_ = std::move(other.ring_);
    }
    return *this;
}

bool CandidateRing::open(int ifindex, std::string &error, int fanout) {
    reset();
    /* Protocol 0 until bound, and the filter on before: no other frame
     * ever reaches the ring. */
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "cannot open a packet socket: " + errno_text(errno);
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    /* In a group: nothing at all until joined (bound alone, the socket
     * would see every frame the group's member also gets). */
    const sock_filter drop_all{BPF_RET | BPF_K, 0, 0, 0};
    std::vector<sock_filter> code =
        fanout >= 0 ? std::vector<sock_filter>{drop_all} : hook_candidate_filter(true);
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = ifindex;
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) < 0) {
        error = "filter refused: " + errno_text(errno);
    } else if (ring_.setup(fd, error, kBlocks)) {
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
            error = "cannot bind a packet socket: " + errno_text(errno);
        } else if (fanout >= 0 &&
                   ::setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &fanout, sizeof(fanout)) < 0) {
            error = "second member refused by the fanout group: " + errno_text(errno);
        } else if (fanout >= 0 &&
                   ::setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &one, sizeof(one)) < 0) {
            /* The group gives it only what the selector sends its way. */
            error = "filter cannot be taken off: " + errno_text(errno);
        } else {
            fd_ = fd;
            return true;
        }
        ring_.reset();
    }
    ::close(fd);
    return false;
}

void CandidateRing::reset() {
    ring_.reset();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace linux_backend
