/* capture.cpp - the pcapng writer: section header, interface description and
 * enhanced packet blocks, native byte order (the section header's magic
 * tells readers which). */
#include "capture.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace loopsim {
namespace {

// Writes simulated Ethernet traffic as a pcapng file. Each block is assembled in memory by Block
// and handed to CaptureWriter::put(), which appends it to the file. The section header goes out on
// construction, and a port's interface description just before its first packet, because packets
// refer to interfaces by the order of their descriptions. The first write error is remembered in
// failed_ and failure_, and from then on nothing more is written.
constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 0x00000001;
constexpr std::uint32_t kEnhancedPacket = 0x00000006;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t kLinkTypeEthernet = 1;
constexpr std::uint32_t kSnapLen = 0; /* no limit */

constexpr std::uint16_t kOptEnd = 0;
constexpr std::uint16_t kOptComment = 1;
constexpr std::uint16_t kShbUserAppl = 4;
constexpr std::uint16_t kIfName = 2;
constexpr std::uint16_t kIfDescription = 3;
constexpr std::uint16_t kIfTsResol = 9;
constexpr std::uint16_t kEpbFlags = 2;
// A power of ten: 6 means that timestamps count units of 10^-6 seconds.
constexpr std::uint8_t kTsResolMicroseconds = 6;
// Whole-number division, so the tick rate has to divide a million evenly for exact times.
constexpr std::uint64_t kMicrosecondsPerTick = 1'000'000 / kTicksPerSecond;

// One block under construction: type, length, body, options, then the length again. Fields are
// appended in file order, and done() ends its use by moving the bytes out.
class Block {
  public:
    explicit Block(std::uint32_t type) {
        u32(type);
        u32(0); /* total length, filled in by done() */
    }
    void u16(std::uint16_t v) { raw(&v, sizeof v); }
    void u32(std::uint32_t v) { raw(&v, sizeof v); }
    void u64(std::uint64_t v) { raw(&v, sizeof v); }
    void raw(const void *p, std::size_t n) {
        const auto *b = static_cast<const std::uint8_t *>(p);
        bytes_.insert(bytes_.end(), b, b + n);
    }
    // Counts from the start of the block, whose 8-byte head keeps the alignment: 61 bytes get
    // three zeros, 64 get none.
    void pad() {
        while (bytes_.size() % 4 != 0)
            bytes_.push_back(0);
    }
    // The length field holds the size without padding: "loopsim" is stored as length 7, seven
    // bytes and one zero, 12 bytes with the code. It has 16 bits, so longer texts must be cut by
    // option_text() first.
    void option(std::uint16_t code, std::span<const std::uint8_t> value) {
        u16(code);
        u16(static_cast<std::uint16_t>(value.size()));
        raw(value.data(), value.size());
        pad();
    }
    void option(std::uint16_t code, std::string_view text) {
        option(code, std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
    }
    std::vector<std::uint8_t> done(bool options) {
        if (options) {
            u16(kOptEnd);
            u16(0);
        }
        // The total includes the trailing length itself, hence the 4. For the section header: 24
        // bytes of head and body, 12 for the name option, 4 for the end mark and 4 here make 44.
        // The same figure replaces the placeholder at offset 4, after the type, so readers can
        // walk the file both ways.
        const auto total = static_cast<std::uint32_t>(bytes_.size() + 4);
        u32(total);
        std::memcpy(bytes_.data() + 4, &total, sizeof total);
        return std::move(bytes_);
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

/* An option value is at most 65535 bytes. */
std::string_view option_text(std::string_view s) {
    return s.substr(0, 0xFFFF);
}

} // namespace

std::string interface_name(int port) {
    return port == 0 ? "lan" : "port" + std::to_string(port);
}

std::vector<std::uint8_t> section_header_block() {
    Block b(kSectionHeader);
    b.u32(kByteOrderMagic);
    b.u16(1); /* version 1.0 */
    b.u16(0);
    b.u64(~std::uint64_t{0}); /* section length not given */
    b.option(kShbUserAppl, "loopsim");
    return b.done(true);
}

std::vector<std::uint8_t> interface_block(std::string_view name, std::string_view description) {
    Block b(kInterfaceDescription);
    b.u16(kLinkTypeEthernet);
    b.u16(0);
    b.u32(kSnapLen);
    b.option(kIfName, option_text(name));
    b.option(kIfDescription, option_text(description));
    const std::uint8_t resol = kTsResolMicroseconds;
    b.option(kIfTsResol, std::span(&resol, 1));
    return b.done(true);
}

std::vector<std::uint8_t> packet_block(std::uint32_t interface, Tick when, Direction dir,
                                       Reception rx, std::span<const std::uint8_t> frame,
                                       std::string_view comment) {
    Block b(kEnhancedPacket);
    const std::uint64_t us = when * kMicrosecondsPerTick;
    b.u32(interface);
    // The high half comes first whatever the byte order: 5000000000 microseconds are stored as 1
    // and 705032704.
    b.u32(static_cast<std::uint32_t>(us >> 32));
    b.u32(static_cast<std::uint32_t>(us));
    // Captured and original length are equal because frames are stored whole.
    b.u32(static_cast<std::uint32_t>(frame.size()));
    b.u32(static_cast<std::uint32_t>(frame.size()));
    b.raw(frame.data(), frame.size());
    b.pad();
    // Direction takes the two lowest bits and reception starts at bit 2, so values 1 and 1 give 1
    // + 4 = 5.
    const std::uint32_t flags = static_cast<std::uint32_t>(dir) | static_cast<std::uint32_t>(rx)
                                                                      << 2;
    b.option(kEpbFlags, std::span(reinterpret_cast<const std::uint8_t *>(&flags), sizeof flags));
    if (!comment.empty())
        b.option(kOptComment, option_text(comment));
    return b.done(true);
}

// Throws if the file cannot be opened or the header not written. The destructor does not run for a
// constructor that throws, so the file is closed here by hand.
CaptureWriter::CaptureWriter(const std::string &path) : path_(path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr)
        throw std::runtime_error(std::strerror(errno));
    put(section_header_block());
    if (failed_) {
        std::fclose(file_);
        throw std::runtime_error(failure_);
    }
}

CaptureWriter::~CaptureWriter() {
    if (file_ != nullptr)
        std::fclose(file_);
}

// Stopping at the first failure keeps later blocks from landing behind a half-written one, where a
// reader would lose its place, and preserves the first reason.
void CaptureWriter::put(const std::vector<std::uint8_t> &block) {
    if (failed_)
        return;
    if (std::fwrite(block.data(), 1, block.size(), file_) != block.size()) {
        failed_ = true;
        failure_ = std::strerror(errno);
    }
}

std::uint32_t CaptureWriter::interface_of(int port) {
    if (const auto it = interfaces_.find(port); it != interfaces_.end())
        return it->second;
    // The size before insertion is the next free number. If port 3 is written first it gets 0,
    // port 0 then gets 1, and port 3 keeps 0 from then on.
    const auto id = static_cast<std::uint32_t>(interfaces_.size());
    interfaces_[port] = id;
    put(interface_block(interface_name(port), port == 0 ? "wires inside the simulated LAN"
                                                        : "LAN port " + std::to_string(port) +
                                                              " of the simulated gateway"));
    return id;
}

void CaptureWriter::write(Tick when, int port, Direction dir, Reception rx,
                          std::span<const std::uint8_t> frame, std::string_view comment) {
    // Must come before the packet is put, since it may write the description that the packet
    // refers to.
    const std::uint32_t id = interface_of(port);
    put(packet_block(id, when, dir, rx, frame, comment));
    ++records_;
}

// fwrite() mostly fills a buffer, so an error such as a full disk may show up only here.
void CaptureWriter::flush() {
    if (!failed_ && std::fflush(file_) != 0) {
        failed_ = true;
        failure_ = std::strerror(errno);
    }
}

} // namespace loopsim
