/* soc.cpp - SoC registers per profile and flash type, the boot flash and its
 * readers, and the count of register reads. */
#include "sim/soc.hpp"

#include <algorithm>

namespace sim {
namespace {

// Models the SoC's register words and boot flash. soc_registers() encodes a profile and flash type
// as register values, and profile_of() decodes a profile from them. Reads through read(),
// spi_read() and nand_read() are counted or logged, while peek(), poke(), registers() and flash()
// leave no trace. One mutex guards the registers, the counts and the flash log, and the helper
// reg() relies on its caller to hold it.
constexpr u32 kChipFamilyShift = 16;
constexpr u32 kChipRevision = 0x0101;     /* bits 15..0, not the family */
constexpr u32 kBondingNoise = 0x5A5A5A50; /* above the bonding bits 1..0 */
constexpr u32 kBondingMask = 0x3;
// Bits 0, 4 and 7 are set in every strap word built here and tested nowhere in profile_of().
constexpr u32 kStrapNoise = (1u << 0) | (1u << 4) | (1u << 7);
// Chooses which strap pair counts: A1 and B1 when set, A0 and B0 when clear.
constexpr u32 kStrapBank = 1u << 3;
constexpr u32 kStrapA1 = 1u << 5, kStrapA0 = 1u << 1;
constexpr u32 kStrapB1 = 1u << 6, kStrapB0 = 1u << 2;
constexpr u32 kFlashANotSpi = 1u << 1;
constexpr u32 kFlashBSpi = 1u << 2;
constexpr u32 kFlashANoise = 1u << 0;
constexpr u32 kFlashBNoise = 1u << 4;
constexpr u32 kFamilyProfiled = 0x0005;
constexpr u32 kFamilyOther = 0x0007;

// Family 0x0005 gives 0x00050101, and shifting right by 16 gives the family back.
u32 chip_word(u32 family) {
    return (family << kChipFamilyShift) | kChipRevision;
}

} // namespace

SocRegisters soc_registers(Profile profile, FlashType flash) {
    SocRegisters r;
    switch (profile) {
    // Same bonding and strap as SinglePort. The family alone makes profile_of() answer Standard.
    case Profile::Standard:
        r.chip = chip_word(kFamilyOther);
        r.bonding = kBondingNoise | 2;
        r.strap = kStrapNoise | kStrapBank | kStrapB1;
        break;
    case Profile::SinglePort:
        r.chip = chip_word(kFamilyProfiled);
        r.bonding = kBondingNoise | 2;
        r.strap = kStrapNoise | kStrapBank | kStrapB1;
        break;
    // Bank set and B1 clear: with bonding 2, profile_of() tests only strap B and so finds
    // TaggedIngress.
    case Profile::TaggedIngress:
        r.chip = chip_word(kFamilyProfiled);
        r.bonding = kBondingNoise | 2;
        r.strap = kStrapNoise | kStrapBank | kStrapA1;
        break;
    // Bank clear, so A0 is the bit that counts. profile_of() reports this set as TaggedIngress,
    // because both bondings decode to the same profile.
    case Profile::TaggedIngressBonding3:
        r.chip = chip_word(kFamilyProfiled);
        r.bonding = kBondingNoise | 3;
        r.strap = kStrapNoise | kStrapA0;
        break;
    }
    // Spi gives 0x1 and any other type 0x3. flash_b is 0x14 for both.
    r.flash_a = kFlashANoise | (flash == FlashType::Spi ? 0 : kFlashANotSpi);
    r.flash_b = kFlashBNoise | kFlashBSpi;
    return r;
}

Profile profile_of(const SocRegisters &regs) {
    // The shift drops the revision bits, so they never affect the match.
    if ((regs.chip >> kChipFamilyShift) != kFamilyProfiled)
        return Profile::Standard;
    const bool bank1 = (regs.strap & kStrapBank) != 0;
    const bool strap_a = (regs.strap & (bank1 ? kStrapA1 : kStrapA0)) != 0;
    const bool strap_b = (regs.strap & (bank1 ? kStrapB1 : kStrapB0)) != 0;
    // Bonding 2 looks only at strap B and bonding 3 only at strap A. Values 0 and 1 mean Standard
    // whatever the straps say.
    switch (regs.bonding & kBondingMask) {
    case 2:
        return strap_b ? Profile::SinglePort : Profile::TaggedIngress;
    case 3:
        return strap_a ? Profile::TaggedIngress : Profile::Standard;
    default:
        return Profile::Standard;
    }
}

// The flash gets its full size first, because configure() fills and copies into it without
// resizing.
Soc::Soc() : flash_(kFlashSize, 0xFF) {
    configure(Profile::Standard, FlashType::Spi, kDefaultStationMac);
}

// Starts over: poked registers, flash edits, read counts and the flash log are all lost.
void Soc::configure(Profile profile, FlashType flash, const Mac &station_mac) {
    std::lock_guard lock(mutex_);
    regs_ = soc_registers(profile, flash);
    flash_type_ = flash;
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    std::copy(station_mac.begin(), station_mac.end(), flash_.begin() + kStationMacOffset);
    reads_by_reg_.fill(0);
    unknown_reads_by_addr_.clear();
    reads_ = 0;
    unknown_reads_ = 0;
    flash_reads_.clear();
}

// Leaves the two flash registers, the flash contents and the counts alone, so unlike configure()
// it can change the profile midway.
void Soc::set_profile(Profile profile) {
    std::lock_guard lock(mutex_);
    const SocRegisters r = soc_registers(profile, flash_type_);
    regs_.bonding = r.bonding;
    regs_.chip = r.chip;
    regs_.strap = r.strap;
}

// The slot indexes reads_by_reg_ and also selects the field in reg(), so a new register needs the
// same number in both.
int Soc::slot_of(u32 addr) {
    switch (addr) {
    case kRegBonding:
        return 0;
    case kRegChip:
        return 1;
    case kRegStrap:
        return 2;
    case kRegFlashA:
        return 3;
    case kRegFlashB:
        return 4;
    default:
        return -1;
    }
}

// The pointer leads into regs_, so the caller must hold mutex_ for as long as it uses it.
u32 *Soc::reg(u32 addr) {
    switch (slot_of(addr)) {
    case 0:
        return &regs_.bonding;
    case 1:
        return &regs_.chip;
    case 2:
        return &regs_.strap;
    case 3:
        return &regs_.flash_a;
    case 4:
        return &regs_.flash_b;
    default:
        return nullptr;
    }
}

u32 Soc::read(u32 addr) {
    std::lock_guard lock(mutex_);
    ++reads_;
    const int slot = slot_of(addr);
    if (slot >= 0) {
        ++reads_by_reg_[static_cast<std::size_t>(slot)];
        return *reg(addr);
    }
    // An unknown address counts here and in reads_, so reads_ is the sum of the per-register
    // counts and the unknown ones.
    ++unknown_reads_;
    ++unknown_reads_by_addr_[addr];
    return 0;
}

u32 Soc::peek(u32 addr) const {
    std::lock_guard lock(mutex_);
    const u32 *r = const_cast<Soc *>(this)->reg(addr);
    return r ? *r : 0;
}

void Soc::poke(u32 addr, u32 value) {
    std::lock_guard lock(mutex_);
    if (u32 *r = reg(addr))
        *r = value;
}

SocRegisters Soc::registers() const {
    std::lock_guard lock(mutex_);
    return regs_;
}

// Decoded from the registers as they stand, so a poke() can change the answer.
Profile Soc::profile() const {
    return profile_of(registers());
}

FlashType Soc::flash_type() const {
    std::lock_guard lock(mutex_);
    return flash_type_;
}

std::uint64_t Soc::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::uint64_t Soc::reads_of(u32 addr) const {
    std::lock_guard lock(mutex_);
    if (const int slot = slot_of(addr); slot >= 0)
        return reads_by_reg_[static_cast<std::size_t>(slot)];
    // Uses find() so that asking about an address never read adds no entry.
    auto it = unknown_reads_by_addr_.find(addr);
    return it == unknown_reads_by_addr_.end() ? 0 : it->second;
}

std::uint64_t Soc::unknown_reads() const {
    std::lock_guard lock(mutex_);
    return unknown_reads_;
}

// Keeps the flash log, which clear_flash_reads() empties.
void Soc::clear_read_counts() {
    std::lock_guard lock(mutex_);
    reads_by_reg_.fill(0);
    unknown_reads_by_addr_.clear();
    reads_ = 0;
    unknown_reads_ = 0;
}

std::span<u8> Soc::flash() {
    return flash_;
}

u8 Soc::flash_byte(FlashRead::Reader reader, u32 addr, int mode) {
    std::lock_guard lock(mutex_);
    // Logged before the range check, so reads outside the flash appear too. The mode is recorded
    // but does not affect the byte returned.
    flash_reads_.push_back({reader, addr, mode});
    const u32 off = addr - kFlashBase;
    // For an address below the base the subtraction wraps, one below giving 0xFFFFFFFF, hence the
    // separate test. Reads outside the flash return 0xFF, like erased flash.
    if (addr < kFlashBase || off >= kFlashSize)
        return 0xFF;
    return flash_[off];
}

u8 Soc::spi_read(u32 addr, int mode) {
    return flash_byte(FlashRead::Reader::Spi, addr, mode);
}
u8 Soc::nand_read(u32 addr, int mode) {
    return flash_byte(FlashRead::Reader::Nand, addr, mode);
}

std::vector<FlashRead> Soc::flash_reads() const {
    std::lock_guard lock(mutex_);
    return flash_reads_;
}

void Soc::clear_flash_reads() {
    std::lock_guard lock(mutex_);
    flash_reads_.clear();
}

} // namespace sim
