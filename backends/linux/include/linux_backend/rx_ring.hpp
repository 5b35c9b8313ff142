/* rx_ring.hpp - a packet socket's memory-mapped receive ring (TPACKET_V3).
 *
 * The kernel writes each frame a port receives, with its metadata, into a
 * block of a ring shared with the daemon, in the softirq that receives it:
 * no system call and no copy per frame on the daemon's side. A block is
 * handed over when it is full or when its timeout runs out, whichever comes
 * first; the daemon walks the frames of each block in the order they came
 * and gives the block back.
 *
 * Geometry: 32 blocks of 128 KiB (4 MiB, as the socket buffer the plain
 * path asks for): about 26 000 minimum-size frames, some 17 ms at 1.5
 * million frames per second. A block holds a jumbo frame whole.
 *
 * Block timeout: 1 ms. A block is handed over at the latest 1 ms after its
 * first frame, so a probe that comes back among few other frames reaches
 * the receive hook within about a millisecond (in a storm blocks fill much
 * faster than that); the timer costs nothing while the block is empty.
 *
 * No fanout: fanout spreads one interface's frames over several sockets so
 * that several threads can read them. The module has one receive context
 * and a port's frames reach it in their order, so each port has exactly one
 * socket and one ring, read by the event loop's thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct tpacket_block_desc;

namespace linux_backend {

class RxRing {
  public:
    static constexpr unsigned kBlockSize = 128 * 1024;
    static constexpr unsigned kBlocks = 32;
    static constexpr unsigned kBlockTimeoutMs = 1;

    RxRing() = default;
    ~RxRing() { reset(); }
    RxRing(RxRing &&other) noexcept;
    RxRing &operator=(RxRing &&other) noexcept;
    RxRing(const RxRing &) = delete;
    RxRing &operator=(const RxRing &) = delete;

    /* Puts a ring on packet socket `fd`, which must not be bound to a
     * protocol yet (frames queued before the ring would never be read).
     * False, with `error` set and the socket unchanged in its version, when
     * the kernel refuses. */
    bool setup(int fd, std::string &error);
    /* Unmaps the ring (the socket's close frees the kernel's side). */
    void reset();
    bool active() const { return map_ != nullptr; }

    /* The next block the kernel has handed over, in ring order; null when
     * the kernel still owns it. */
    tpacket_block_desc *ready();
    /* Gives the block ready() returned back to the kernel. */
    void release(tpacket_block_desc *block);

  private:
    unsigned char *map_ = nullptr;
    std::size_t size_ = 0;
    unsigned next_ = 0;
};

} // namespace linux_backend
