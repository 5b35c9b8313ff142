/* statistics.cpp - the Linux gateway's counters and costs, logged on demand. */
#include "linux_backend/gateway.hpp"

#include <linux/if_packet.h>
#include <sys/socket.h>

namespace linux_backend {
namespace {

/* What the daemon knows of a port beyond the module's view. */
const char *state_text(const Gateway::Port &port) {
    // The order decides which state wins: an absent port is reported as gone even if its reopening
    // failed, and a failed reopening hides the shut flag.
    if (!port.present)
        return port.shut ? "gone-shut" : "gone";
    if (port.reopen_failed)
        return "reopen-failed";
    return port.shut ? "shut" : "up";
}

} // namespace

// A port can have two packet sockets, and the drops of both go into one counter. As reading clears
// the kernel's count, the running total exists only in port.counters, and any other reader of
// these statistics would take drops away from it.
void Gateway::read_drops(Port &port) {
    /* Both versions of the statistics begin with the packets and the drops. */
    tpacket_stats st{};
    socklen_t len = sizeof(st);
    for (const int fd : {port.fd, port.candidates.fd()}) {
        // getsockopt writes the length back, so it is set afresh for the second socket.
        len = sizeof(st);
        // A socket that is not open or cannot be read adds nothing.
        if (fd >= 0 && ::getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0)
            port.counters.rx_kernel_drops += st.tp_drops; /* the kernel resets them on read */
    }
}

void Gateway::log_stats() {
    std::uint64_t frames = 0;
    for (unsigned p = 1; p <= port_count(); p++) {
        Port &port = ports_[p - 1];
        // Fetched first, so that the line below includes the drops up to now.
        read_drops(port);
        const PortCounters &c = port.counters;
        // Summed over the ports because the receive time in costs_ is one figure for the whole
        // gateway.
        frames += c.rx_frames;
        log(LogLevel::Notice,
            "stats: " + port_text(p) + (port.mii ? " mii" : " emulated") + " rx " +
                std::to_string(c.rx_frames) + " consumed " + std::to_string(c.rx_consumed) +
                " dropped-by-kernel " + std::to_string(c.rx_kernel_drops) + " rx-errors " +
                std::to_string(c.rx_errors) + " tx " + std::to_string(c.tx_frames) + " tx-errors " +
                std::to_string(c.tx_errors) + " candidates " + std::to_string(c.rx_candidates) +
                " state " + state_text(port));
    }
    const GatewayCosts &k = costs_;
    // Whole nanoseconds, rounded down: 1000 ns over 3 frames gives 333. With no frames or timer
    // runs yet the result is 0 instead of a division by zero.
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

} // namespace linux_backend
