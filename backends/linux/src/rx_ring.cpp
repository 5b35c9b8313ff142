/* rx_ring.cpp - the memory-mapped receive ring of a port's packet socket. */
#include "linux_backend/rx_ring.hpp"

#include "linux_backend/netif.hpp"

#include <cerrno>
#include <linux/if_packet.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <utility>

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

} // namespace linux_backend
