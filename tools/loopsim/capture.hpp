/* capture.hpp - writes the frames of the simulated LAN to a pcapng file, as
 * Wireshark users expect them: one interface per gateway port (named
 * "port1", "port2", ..., plus "lan" for wires inside the LAN that do not
 * touch the gateway), each frame whole (Ethernet, link type 1, with its
 * 802.1Q tags), its direction and reception type in the packet flags, and a
 * comment where the timeline has something to say (the first probe of each
 * cycle). Interfaces are described the first time a frame uses them.
 *
 * A small writer of our own: libpcap writes only pcap (no interface names,
 * flags or comments), and Wireshark's libwiretap, though packaged, has no
 * stable API for writing and would pull in GLib and the whole of
 * Wireshark's libraries for some hundred lines of block layout.
 *
 * Every write is checked; after the first failure failed() is true and
 * nothing more is written. */
#pragma once

#include "duration.hpp"

#include <cstdint>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace loopsim {

enum class Direction : std::uint8_t { Inbound = 1, Outbound = 2, Unknown = 0 };
/* Reception type of the flags word (bits 2-4). */
enum class Reception : std::uint8_t {
    Unspecified = 0,
    Unicast = 1,
    Multicast = 2,
    Broadcast = 3,
    Promiscuous = 4
};

/* The interface a frame was seen on: a LAN port, or 0 for a LAN wire. */
std::string interface_name(int port); /* "port3", "lan" */

class CaptureWriter {
  public:
    /* Throws std::runtime_error saying why the file cannot be written. */
    explicit CaptureWriter(const std::string &path);
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter &) = delete;
    CaptureWriter &operator=(const CaptureWriter &) = delete;

    /* One whole Ethernet frame seen on `port` (0: a wire inside the LAN),
     * stamped with the simulated time. */
    void write(Tick when, int port, Direction dir, Reception rx,
               std::span<const std::uint8_t> frame, std::string_view comment = {});
    void flush();
    const std::string &path() const { return path_; }
    std::uint64_t records() const { return records_; }
    bool failed() const { return failed_; }
    const std::string &failure() const { return failure_; }

  private:
    std::uint32_t interface_of(int port);
    void put(const std::vector<std::uint8_t> &block);

    std::string path_;
    std::FILE *file_ = nullptr;
    std::map<int, std::uint32_t> interfaces_; /* port -> interface id */
    std::uint64_t records_ = 0;
    bool failed_ = false;
    std::string failure_;
};

/* The blocks, for tests: a section header, an interface description, and an
 * enhanced packet block, each a whole block with its lengths. */
std::vector<std::uint8_t> section_header_block();
std::vector<std::uint8_t> interface_block(std::string_view name, std::string_view description);
std::vector<std::uint8_t> packet_block(std::uint32_t interface, Tick when, Direction dir,
                                       Reception rx, std::span<const std::uint8_t> frame,
                                       std::string_view comment);

} // namespace loopsim
