/* rx_filter.cpp - the classic BPF program that tells the frames the receive
 * hook may take from all others, for the port's two packet sockets.
 *
 * What the hook takes (module/detector/classifier.cpp), as far as the
 * program needs it:
 *  - a length of 95 + 4 * n bytes for n in 0..3 (anything else ends at the
 *    hook's first test, before any state is read);
 *  - after any number of 802.1Q tags, the payload, whose bytes 6..9 are the
 *    second marker and byte 10 the port-bit byte, within the frame. The
 *    payload starts 14 bytes in, or 18 in the tagged-ingress profile,
 *    4 bytes further for each tag: always at 14 + 4 * k.
 * The program checks only these, so it passes every frame the hook takes
 * whatever the profile, station MAC, EtherType or port flags are now (they
 * change at run time; the program never does), and little else: a storm of
 * other frames never shares the candidates' ring.
 *
 * The program sees the frame as the kernel holds it. The kernel takes the
 * outer 802.1Q or 802.1ad tag off into the packet's metadata before packet
 * sockets see the frame, and the driver puts it back before the hook does
 * (frames.hpp): the hook's byte at offset o >= 16 is then the program's byte
 * at o - 4, and the hook's length is the program's plus 4. */
#include "linux_backend/rx_ring.hpp"

#include "linux_backend/frames.hpp"
#include "loopdetect.hpp"

#include <cstddef>
#include <cstdint>
#include <linux/filter.h>

namespace linux_backend {
namespace {

constexpr u32 kTagLen = kVlanTagLen;
constexpr u32 kTagsMax = 3; /* most tags a probe of an accepted length can carry */
static_assert(kHookFrameMax == PROBE_LEN + kTagsMax * kTagLen);
/* Where a probe's payload can start: every place is 14 + 4k. */
constexpr u32 kPayloadFirst = kEthHeaderLen;
static_assert(SWITCH_TAG_CURSOR >= kPayloadFirst &&
              (SWITCH_TAG_CURSOR - kPayloadFirst) % kTagLen == 0);
/* The hook reads up to the port-bit byte: a payload at c needs c + 11 bytes. */
constexpr u32 kPayloadNeeds = PAYLOAD_PORTBIT_OFF + 1;
static_assert(PAYLOAD_MARK2_OFF + PAYLOAD_MARK2_LEN <= kPayloadNeeds);
static_assert(PAYLOAD_MARK2_LEN == 4, "the marker is compared as one word");
/* The marker word as the program's word load gives it (big-endian). */
constexpr u32 kMark2Word = u32{u8(PROBE_MARK2[0])} << 24 | u32{u8(PROBE_MARK2[1])} << 16 |
                           u32{u8(PROBE_MARK2[2])} << 8 | u32{u8(PROBE_MARK2[3])};
/* A marker at hook offset o >= 16 only: the program's view differs below. */
static_assert(kPayloadFirst + PAYLOAD_MARK2_OFF >= kEthTypeOffset + kTagLen);

constexpr u32 kKeepWhole = 0xFFFFFFFF; /* a filter's result is the length kept */
constexpr u32 kVlanPresent = SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT;

/* Jumps to the two ends are written as labels and resolved at the end. */
class Program {
  public:
    static constexpr std::uint8_t kAccept = 0xFF, kReject = 0xFE, kNext = 0;

    void op(std::uint16_t code, u32 k) { code_.push_back({code, 0, 0, k}); }
    void jump(std::uint16_t code, u32 k, std::uint8_t yes, std::uint8_t no) {
        code_.push_back({code, yes, no, k});
        labels_.push_back(code_.size() - 1);
    }
    std::vector<sock_filter> finish(u32 other, u32 candidate) {
        /* The end falls through to the rejection. */
        const std::size_t reject = code_.size(), accept = reject + 1;
        for (std::size_t at : labels_) {
            for (std::uint8_t *to : {&code_[at].jt, &code_[at].jf}) {
                if (*to == kAccept)
                    *to = static_cast<std::uint8_t>(accept - at - 1);
                else if (*to == kReject)
                    *to = static_cast<std::uint8_t>(reject - at - 1);
            }
        }
        op(BPF_RET | BPF_K, other);     /* reject: not a candidate */
        op(BPF_RET | BPF_K, candidate); /* accept: a candidate */
        return std::move(code_);
    }

  private:
    std::vector<sock_filter> code_;
    std::vector<std::size_t> labels_;
};

/* `start`: how far into the frame the program's data begins (a socket
 * filter sees the Ethernet header, a fanout selector only what follows it);
 * lengths and offsets below are the frame's, shifted by it. */
std::vector<sock_filter> candidate_program(u32 other, u32 candidate, u32 start) {
    Program p;
    /* M[0] = the hook's length: the frame's plus 4 while the kernel holds a tag. */
    p.op(BPF_LD | BPF_W | BPF_ABS, kVlanPresent); /* 0 or 1 */
    p.op(BPF_ALU | BPF_LSH | BPF_K, 2);
    p.op(BPF_MISC | BPF_TAX, 0);
    p.op(BPF_LD | BPF_W | BPF_LEN, 0);
    p.op(BPF_ALU | BPF_ADD | BPF_X, 0);
    if (start != 0)
        p.op(BPF_ALU | BPF_ADD | BPF_K, start);
    p.op(BPF_ST, 0);
    /* len - 95 in {0, 4, 8, 12}; below 95 it wraps and keeps high bits. */
    p.op(BPF_ALU | BPF_SUB | BPF_K, PROBE_LEN);
    p.op(BPF_ALU | BPF_AND | BPF_K, ~(kTagsMax * kTagLen));
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, 0, Program::kNext, Program::kReject);
    /* X = 4 without a tag held, 0 with: hook offset o is X + (o - 4) here. */
    p.op(BPF_LD | BPF_W | BPF_ABS, kVlanPresent);
    p.op(BPF_ALU | BPF_XOR | BPF_K, 1);
    p.op(BPF_ALU | BPF_LSH | BPF_K, 2);
    p.op(BPF_MISC | BPF_TAX, 0);
    /* Each place the payload can start at, in the shortest accepted frame
     * first; a place is looked at only when the frame is long enough for a
     * payload there (the hook's own bound), which also keeps every load
     * inside the frame: the program's length is the hook's less X' = 4 - X,
     * and the load's offset is X + o - 4 = o - X'. */
    u32 checked_len = PROBE_LEN;
    for (u32 at = kPayloadFirst; at + kPayloadNeeds <= kHookFrameMax; at += kTagLen) {
        const u32 needs = at + kPayloadNeeds;
        if (needs > checked_len) {
            while (checked_len < needs)
                checked_len += kTagLen; /* the next accepted length */
            p.op(BPF_LD | BPF_MEM, 0);
            p.jump(BPF_JMP | BPF_JGE | BPF_K, needs, Program::kNext, Program::kReject);
        }
        p.op(BPF_LD | BPF_W | BPF_IND, at + PAYLOAD_MARK2_OFF - kTagLen - start);
        p.jump(BPF_JMP | BPF_JEQ | BPF_K, kMark2Word, Program::kAccept, Program::kNext);
    }
    return p.finish(other, candidate);
}

/* A selector runs where the kernel has already passed the Ethernet header. */
static_assert(kPayloadFirst + PAYLOAD_MARK2_OFF >= kTagLen + kEthHeaderLen);

} // namespace

std::vector<sock_filter> hook_candidate_filter(bool candidates) {
    return candidates ? candidate_program(0, kKeepWhole, 0) : candidate_program(kKeepWhole, 0, 0);
}

std::vector<sock_filter> hook_candidate_selector(std::uint32_t others_member,
                                                 std::uint32_t candidates_member) {
    return candidate_program(others_member, candidates_member, kEthHeaderLen);
}

} // namespace linux_backend
