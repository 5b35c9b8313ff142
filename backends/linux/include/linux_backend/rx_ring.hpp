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
 * that several threads can read them. The module has one receive context,
 * so every ring is read by the event loop's thread.
 *
 * Frames the receive hook may take are read first. In a storm the ring
 * above fills faster than it is read, and a probe coming back would wait
 * behind thousands of frames or be dropped with them. So each port has a
 * second packet socket that gets every frame the hook could take and few
 * others, with a ring of its own (CandidateRing) that the daemon reads
 * before each block of the big one. Both sockets are one fanout group whose
 * selector (hook_candidate_selector) sends each frame to one of them; where
 * the kernel refuses the group, the candidates' socket has a filter
 * (hook_candidate_filter) and the big ring's socket the complementary one.
 * Either way every frame reaches exactly one socket, so each still reaches
 * the hook once;
 * order is kept among the candidates and among the others. The hook takes
 * no frame of the others and a frame it does not take changes none of its
 * state, so where such a frame falls relative to the candidates changes
 * nothing the module does.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct sock_filter;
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

    /* Puts a ring of `blocks` blocks on packet socket `fd`, which must not
     * be bound to a protocol yet (frames queued before the ring would never
     * be read). False, with `error` set and the socket unchanged in its
     * version, when the kernel refuses. */
    bool setup(int fd, std::string &error, unsigned blocks = kBlocks);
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
    unsigned blocks_ = 0;
    unsigned next_ = 0;
};

/* The longest frame the receive hook can take, as the hook sees it (with
 * a tag the kernel took off put back): an untagged probe and three tags. */
constexpr unsigned kHookFrameMax = 107;

/* A classic BPF program for a packet socket: with `candidates`, it passes
 * (whole) every frame the receive hook could take, in any hardware profile
 * and whatever the module's parameters are, and drops the rest; without,
 * exactly the complement. The test: the frame's length as the hook sees it
 * (the filter's length plus four while the kernel holds a tag) is one a
 * probe can have, and the second marker is at some place a probe's
 * payload can start. No load can fall outside the frame, so both programs
 * give an answer for every frame. */
std::vector<sock_filter> hook_candidate_filter(bool candidates);

/* The same test as a fanout group's selector: the program returns
 * `candidates_member` for every frame the filter above passes and
 * `others_member` for the rest. The kernel delivers a frame to the member
 * whose index (join order, from 0) is the return value modulo the number of
 * members, so each frame reaches exactly one socket and only one program
 * runs per frame. */
std::vector<sock_filter> hook_candidate_selector(std::uint32_t others_member,
                                                 std::uint32_t candidates_member);

/* A packet socket, bound to one interface, whose filter passes the frames
 * the receive hook may take (hook_candidate_filter), with a receive ring of
 * its own as big as the other (4 MiB), so that a flood of such frames is read in
 * blocks as any other, and a lone probe is handed over within the block
 * timeout. */
class CandidateRing {
  public:
    static constexpr unsigned kBlocks = RxRing::kBlocks;

    CandidateRing() = default;
    ~CandidateRing() { reset(); }
    CandidateRing(CandidateRing &&other) noexcept;
    CandidateRing &operator=(CandidateRing &&other) noexcept;
    CandidateRing(const CandidateRing &) = delete;
    CandidateRing &operator=(const CandidateRing &) = delete;

    /* The socket on interface `ifindex`, with its filter and ring, bound.
     * With `fanout` (the PACKET_FANOUT argument of a group that another
     * socket of the interface has joined) the socket joins that group
     * instead and keeps no filter: the group's selector then decides which
     * frames it gets. False with `error` set (and nothing left open) on
     * failure. */
    bool open(int ifindex, std::string &error, int fanout = -1);
    /* Unmaps the ring and closes the socket. */
    void reset();
    bool active() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    RxRing &ring() { return ring_; }

  private:
    int fd_ = -1;
    RxRing ring_;
};

} // namespace linux_backend
