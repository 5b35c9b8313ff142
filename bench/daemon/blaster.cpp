/* blaster.cpp - sends frames out of one interface at a fixed rate, for the
 * daemon benchmark: ordinary 60-byte broadcast frames, or probe-shaped ones
 * (95 bytes, probe EtherType and markers, a given source MAC and port bit).
 *
 *   daemon_blaster --dev lan1 --rate 200000 --seconds 3 --frame probe --mac 02:00:00:00:00:01
 *
 * Prints "sent N frames in S s". Exits 2 on a bad argument. */
#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Builds one frame from the command line and sends it over and over through a packet socket bound
// to one interface, up to 32 copies per system call. Every slot of the batch points at the same
// buffer, so the frame must stay alive and unchanged while the loop runs. The pace comes from
// comparing the frames the kernel has accepted with the number due by the steady clock, so time
// lost in one round is made up by larger batches in the next ones.
constexpr std::size_t kOrdinaryLen = 60; /* minimum frame without FCS */
constexpr std::size_t kProbeLen = 95;
constexpr std::size_t kPayloadAt = 14;
constexpr unsigned kBatch = 32;

bool parse_mac(const std::string &s, std::array<unsigned char, 6> &mac) {
    unsigned b[6];
    char tail;
    // The trailing %c catches leftover text: with anything after the sixth byte sscanf returns 7,
    // with too few bytes less than 6, and both are refused before mac is written.
    if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; i++)
        mac[i] = static_cast<unsigned char>(b[i]);
    return true;
}

// Bytes not set here stay zero. In a probe the ten marker bytes fill offsets 14 to 23, the port
// bit sits at 24, and zeros run on to 94.
std::vector<unsigned char> make_frame(const std::string &kind,
                                      const std::array<unsigned char, 6> &src, unsigned port_bit) {
    std::vector<unsigned char> f(kind == "probe" ? kProbeLen : kOrdinaryLen, 0);
    std::memset(f.data(), 0xFF, 6); /* broadcast */
    std::memcpy(f.data() + 6, src.data(), 6);
    if (kind == "probe") {
        f[12] = 0xFF, f[13] = 0xFA;
        std::memcpy(f.data() + kPayloadAt, "sofreeABYZ", 10);
        f[kPayloadAt + 10] = static_cast<unsigned char>(port_bit);
    } else {
        f[12] = 0x88, f[13] = 0xB5; /* local experimental EtherType */
    }
    return f;
}

} // namespace

int main(int argc, char **argv) {
    std::string dev, kind = "ordinary", mac_text = "02:00:00:00:00:99";
    double rate = 100000, seconds = 3;
    unsigned port_bit = 0x02;
    CLI::App app{"Send frames out of one interface at a fixed rate."};
    app.add_option("--dev", dev, "interface")->required();
    app.add_option("--rate", rate, "frames per second")->check(CLI::Range(1.0, 1e8));
    app.add_option("--seconds", seconds, "duration")->check(CLI::Range(0.1, 600.0));
    app.add_option("--frame", kind, "ordinary or probe")
        ->check(CLI::IsMember({"ordinary", "probe"}));
    app.add_option("--mac", mac_text, "source MAC");
    app.add_option("--port-bit", port_bit, "port-bit byte of a probe")->check(CLI::Range(0, 255));
    try {
        // CallForHelp derives from ParseError, so its handler must come first, or --help would
        // exit with 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::printf("%s", app.help().c_str());
        return 0;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "daemon_blaster: %s\n", e.what());
        return 2;
    }
    std::array<unsigned char, 6> mac{};
    if (!parse_mac(mac_text, mac)) {
        std::fprintf(stderr, "daemon_blaster: --mac: '%s' is not a MAC address\n",
                     mac_text.c_str());
        return 2;
    }
    const unsigned ifindex = if_nametoindex(dev.c_str());
    if (ifindex == 0) {
        std::fprintf(stderr, "daemon_blaster: no interface named %s\n", dev.c_str());
        return 2;
    }
    // Protocol 0 keeps the socket from receiving, so incoming frames don't pile up in a queue that
    // is never read. Opening a raw packet socket needs CAP_NET_RAW.
    const int fd = socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0) {
        std::perror("daemon_blaster: socket");
        return 1;
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_ifindex = static_cast<int>(ifindex);
    addr.sll_protocol = 0; /* send only */
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        std::perror("daemon_blaster: bind");
        return 1;
    }
    std::vector<unsigned char> frame = make_frame(kind, mac, port_bit);
    std::array<iovec, kBatch> iov;
    // The zeroed headers carry no destination address, so each message leaves through the
    // interface the socket was bound to.
    std::array<mmsghdr, kBatch> msgs{};
    for (unsigned i = 0; i < kBatch; i++) {
        iov[i] = {frame.data(), frame.size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }

    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    unsigned long long sent = 0, failed = 0;
    for (auto now = t0; now < end; now = clock::now()) {
        const double due = rate * std::chrono::duration<double>(now - t0).count();
        if (static_cast<double>(sent) >= due) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            continue;
        }
        // The + 1 rounds a fraction up to a whole frame. With due 20.4 and 20 sent, 1.4 becomes 1;
        // without it 0.4 would become 0 and the call would send nothing. At 200000 frames/s and
        // 100 us with none sent, due is 20 and n is 21.
        const unsigned n =
            static_cast<unsigned>(std::min<double>(kBatch, due - static_cast<double>(sent) + 1));
        // The kernel may take fewer than n frames. Since all are identical, the next round starts
        // again at slot 0 and works out its size from sent.
        const int r = sendmmsg(fd, msgs.data(), n, 0);
        if (r > 0) {
            sent += static_cast<unsigned>(r);
        } else {
            failed++; /* the kernel had no room: try again shortly */
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    // The clock is read again because the last batch or sleep can run past end.
    const double took = std::chrono::duration<double>(clock::now() - t0).count();
    std::printf("sent %llu frames in %.3f s (%llu batches refused)\n", sent, took, failed);
    close(fd);
    return 0;
}
