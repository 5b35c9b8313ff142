/* services.hpp - the C-side entry points of the simulated gateway that the
 * Gateway object installs. */
#pragma once

#include "platform.hpp"

namespace sim::detail {

/* What velnand_read_byte points at when the flash is NAND. */
u8 nand_read_byte(u32 addr, int mode);

} // namespace sim::detail
