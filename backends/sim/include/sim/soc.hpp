/* soc.hpp - the simulated SoC: the five registers the module reads and the
 * boot flash with its two readers.
 *
 * Register values per profile. Fields the module must not look at carry
 * nonzero bits, so a missing mask shows up: the chip word has revision 0x0101
 * in bits 15..0, the bonding word 0x5A5A5A50 above bits 1..0, the strap word
 * bits 0, 4 and 7 set.
 *   standard           chip family 0x0007, bonding 2, strap bank 1 with B set
 *                      (what would be single-port on family 5)
 *   single-port        family 5, bonding 2, strap bank 1 (bit 3), B set (bit 6)
 *   tagged-ingress     family 5, bonding 2, strap bank 1, B clear, A set (bit 5)
 *   tagged-ingress b3  family 5, bonding 3, strap bank 0, A set (bit 1)
 * Flash type:
 *   spi   0xBFA10114 bit 1 clear, 0xBFA1155C bit 2 set; ReadSPIByte serves
 *   nand  0xBFA10114 bit 1 set (0xBFA1155C bit 2 still set); velnand_read_byte
 *         serves
 *   none  as nand, but velnand_read_byte is null
 * The flash is 128 KiB at 0xBC000000, erased (0xFF) but for the station MAC at
 * offset 0xFF48. Reads outside it answer 0xFF.
 */
#pragma once

#include "sim/frames.hpp"

#include "loopdetect.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

namespace sim {

enum class Profile { Standard, SinglePort, TaggedIngress, TaggedIngressBonding3 };
enum class FlashType { Spi, Nand, None };

constexpr u32 kRegBonding = SOC_REG_BONDING;
constexpr u32 kRegChip = SOC_REG_CHIP;
constexpr u32 kRegStrap = SOC_REG_STRAP;
constexpr u32 kRegFlashA = SOC_REG_FLASH_A;
constexpr u32 kRegFlashB = SOC_REG_FLASH_B;

constexpr u32 kFlashBase = 0xBC000000;
constexpr u32 kFlashSize = 0x20000;
constexpr u32 kStationMacOffset = FLASH_MAC_OFFSET;

struct SocRegisters {
    u32 bonding = 0;
    u32 chip = 0;
    u32 strap = 0;
    u32 flash_a = 0;
    u32 flash_b = 0;
};
SocRegisters soc_registers(Profile profile, FlashType flash);
/* The profile the registers describe (both tagged-ingress variants answer
 * TaggedIngress). */
Profile profile_of(const SocRegisters &regs);

struct FlashRead {
    enum class Reader { Spi, Nand } reader;
    u32 addr;
    int mode;
};

class Soc {
  public:
    static constexpr std::size_t kRegisterCount = 5; /* the registers above */

    Soc();

    void configure(Profile profile, FlashType flash, const Mac &station_mac);
    void set_profile(Profile profile);

    /* The module's read: counted. Unknown addresses answer 0 and are counted. */
    u32 read(u32 addr);
    /* Host access, not counted. */
    u32 peek(u32 addr) const;
    void poke(u32 addr, u32 value);
    SocRegisters registers() const;
    Profile profile() const;
    FlashType flash_type() const;

    std::uint64_t reads() const;
    std::uint64_t reads_of(u32 addr) const;
    std::uint64_t unknown_reads() const;
    void clear_read_counts();

    /* Boot flash. */
    std::span<u8> flash();
    u8 spi_read(u32 addr, int mode);
    u8 nand_read(u32 addr, int mode);
    std::vector<FlashRead> flash_reads() const;
    void clear_flash_reads();

  private:
    friend class LoadSnapshot; /* snapshot.cpp: the read counts of a load */

    u8 flash_byte(FlashRead::Reader reader, u32 addr, int mode);
    /* The register's place in the tables below, or -1 for an unknown address. */
    static int slot_of(u32 addr);
    /* The register at addr, or null; called with mutex_ held. */
    u32 *reg(u32 addr);

    mutable std::mutex mutex_;
    SocRegisters regs_;
    FlashType flash_type_ = FlashType::Spi;
    /* Reads of each register, by slot_of (the module reads some at every
     * frame), and of unknown addresses, by address. */
    std::array<std::uint64_t, kRegisterCount> reads_by_reg_{};
    std::map<u32, std::uint64_t> unknown_reads_by_addr_;
    std::uint64_t reads_ = 0;
    std::uint64_t unknown_reads_ = 0;
    std::vector<u8> flash_;
    std::vector<FlashRead> flash_reads_;
};

} // namespace sim
