/* flash_soc.cpp - the Linux gateway's boot flash and SoC registers: the
 * station MAC in a serial flash image, the straps of the standard profile. */
#include "linux_backend/gateway.hpp"

namespace linux_backend {

u32 Gateway::soc_read(u32 addr) {
    /* Standard profile: no chip family of the special profiles, no straps. */
    if (addr == kSocFlashStrapB)
        return kSocFlashStrapBSpi;
    return 0;
}

u8 Gateway::spi_read(u32 addr, int) {
    const u32 mac_at = kFlashBase + kFlashMacOffset;
    if (addr >= mac_at && addr - mac_at < station_mac_.size())
        return station_mac_[addr - mac_at];
    return 0xFF; /* erased flash */
}

u8 Gateway::nand_read(u32, int) {
    return 0xFF; /* serial flash only: velnand_read_byte stays null */
}

} // namespace linux_backend
