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
      next_(std::exchange(other.next_, 0)) {}

RxRing &RxRing::operator=(RxRing &&other) noexcept {
    if (this != &other) {
        reset();
        map_ = std::exchange(other.map_, nullptr);
        size_ = std::exchange(other.size_, 0);
        next_ = std::exchange(other.next_, 0);
    }
    return *this;
}

bool RxRing::setup(int fd, std::string &error) {
    reset();
    const int version = TPACKET_V3;
    if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) < 0) {
        error = "TPACKET_V3 refused: " + errno_text(errno);
        return false;
    }
    tpacket_req3 req{};
    req.tp_block_size = kBlockSize;
    req.tp_block_nr = kBlocks;
    /* Frames have no fixed slot in a V3 block; the kernel only checks that
     * the numbers agree. */
    req.tp_frame_size = 2048;
    req.tp_frame_nr = kBlockSize / req.tp_frame_size * kBlocks;
    req.tp_retire_blk_tov = kBlockTimeoutMs;
    req.tp_feature_req_word = 0; /* no receive hash wanted */
    if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) < 0) {
        error = "receive ring refused: " + errno_text(errno);
        const int v1 = TPACKET_V1; /* back to the version a plain socket has */
        ::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v1, sizeof(v1));
        return false;
    }
    const std::size_t size = std::size_t{kBlockSize} * kBlocks;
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
    next_ = 0;
    return true;
}

void RxRing::reset() {
    if (map_ != nullptr)
        ::munmap(map_, size_);
    map_ = nullptr;
    size_ = 0;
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
    next_ = (next_ + 1) % kBlocks;
}

CandidateRing::CandidateRing(CandidateRing &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), map_(std::exchange(other.map_, nullptr)),
      next_(std::exchange(other.next_, 0)) {}

CandidateRing &CandidateRing::operator=(CandidateRing &&other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        map_ = std::exchange(other.map_, nullptr);
        next_ = std::exchange(other.next_, 0);
    }
    return *this;
}

namespace {

constexpr std::size_t kCandidateMapSize =
    std::size_t{CandidateRing::kBlockSize} * CandidateRing::kBlocks;
/* Where the kernel puts a frame in its slot: after the header and the
 * address, aligned, with at least 16 bytes for the link header. The
 * longest candidate always fits whole. */
static_assert(TPACKET_ALIGN(TPACKET2_HDRLEN + 16) + kHookFrameMax <= CandidateRing::kFrameSize);
static_assert(CandidateRing::kBlockSize % CandidateRing::kFrameSize == 0);

} // namespace

bool CandidateRing::open(int ifindex, std::string &error) {
    reset();
    /* Protocol 0 until bound, and the filter on before: no other frame
     * ever reaches the ring. */
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "cannot open a packet socket: " + errno_text(errno);
        return false;
    }
    const auto fail = [&](const std::string &what) {
        error = what + ": " + errno_text(errno);
        if (map_ != nullptr)
            ::munmap(map_, kCandidateMapSize);
        map_ = nullptr;
        ::close(fd);
        return false;
    };
    const int one = 1;
    ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    std::vector<sock_filter> code = hook_candidate_filter(true);
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) < 0)
        return fail("filter refused");
    const int version = TPACKET_V2;
    if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) < 0)
        return fail("TPACKET_V2 refused");
    tpacket_req req{};
    req.tp_block_size = kBlockSize;
    req.tp_block_nr = kBlocks;
    req.tp_frame_size = kFrameSize;
    req.tp_frame_nr = kFrames;
    if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) < 0)
        return fail("receive ring refused");
    void *map = ::mmap(nullptr, kCandidateMapSize, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED)
        return fail("receive ring cannot be mapped");
    map_ = static_cast<unsigned char *>(map);
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = ifindex;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0)
        return fail("cannot bind a packet socket");
    fd_ = fd;
    next_ = 0;
    return true;
}

void CandidateRing::reset() {
    if (map_ != nullptr)
        ::munmap(map_, kCandidateMapSize);
    if (fd_ >= 0)
        ::close(fd_);
    map_ = nullptr;
    fd_ = -1;
    next_ = 0;
}

tpacket2_hdr *CandidateRing::ready() {
    if (map_ == nullptr)
        return nullptr;
    /* Frames do not cross blocks: a block holds a whole number of slots. */
    auto *frame = reinterpret_cast<tpacket2_hdr *>(map_ + std::size_t{next_} * kFrameSize);
    if (!(__atomic_load_n(&frame->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER))
        return nullptr;
    return frame;
}

void CandidateRing::release(tpacket2_hdr *frame) {
    __atomic_store_n(&frame->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    next_ = (next_ + 1) % kFrames;
}

} // namespace linux_backend
