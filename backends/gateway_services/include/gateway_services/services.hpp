/* services.hpp - the one seam between the module's gateway calls and a
 * host-side gateway. The globals and C entry points of platform.hpp's
 * gateway services are defined once, here; each call is forwarded to the
 * attached Services (the simulated gateway or the one on Linux interfaces),
 * and the gateway sets the globals through the functions below, which store
 * them as the module reads them: whole, with relaxed atomics.
 *
 *   class MyGateway : gateway_services::Services { ... };
 *   gateway_services::attach(gw);      // macSend & co. now reach gw
 *   gateway_services::set_port_map(map);
 *   ...
 *   gateway_services::detach(gw);      // calls fail again, globals reset
 *
 * Without an attached gateway macSend frees the frame and fails, the switch
 * hook fails, SoC registers read 0 and flash reads 0xFF (erased). */
#pragma once

#include "platform.hpp"

#include <array>
#include <cstddef>

namespace gateway_services {

constexpr std::size_t kPortMapEntries = 6; /* lan_port_map's length */
using PortMap = std::array<s8, kPortMapEntries>;

/* What a gateway answers when the module calls the platform. */
class Services {
  public:
    /* macSend: the gateway owns skb from here on (frees it, also on failure). */
    virtual int transmit(u32 selector, struct sk_buff *skb) = 0;
    /* __ORVA_HOOK: -1 is failure. */
    virtual int switch_hook(int hook_id, int sub_id, void *record) = 0;
    /* soc_read32 */
    virtual u32 soc_read(u32 addr) = 0;
    /* ReadSPIByte, and what velnand_read_byte reaches when set_flash() names NAND. */
    virtual u8 spi_read(u32 addr, int mode) = 0;
    virtual u8 nand_read(u32 addr, int mode) = 0;

  protected:
    ~Services() = default;
};

/* Makes `gw` the gateway behind the C calls. False when another one is
 * attached: the module's state and these globals exist once per process. */
bool attach(Services &gw);
/* Detaches `gw` (nothing when it is not the attached one) and puts every
 * global back to its unloaded value. */
void detach(Services &gw);
bool attached();

/* ---- the globals the module reads ---- */
/* Every global back to its unloaded value: no hook, no ports, flags clear,
 * no flash. */
void reset_globals();

rcv_hook_t receive_hook(); /* the installed hook, or null */
void set_receive_hook(rcv_hook_t hook);

PortMap port_map();
void set_port_map(const PortMap &map);
/* The entries of lan_port_map that map to a port, read in place. */
int mapped_ports();
/* Entries 0..ports-1 map to switch ports 0..ports-1, the rest absent. */
PortMap port_map_of(std::size_t ports);

bool eight_port(); /* ZORSUPPORT_MULTI_SWITCH_EXT_VAL */
void set_eight_port(bool on);
bool operator_edition(); /* ZORSUPPORT_VESKO_VAL */
void set_operator_edition(bool on);
bool port_reverse(); /* g_port_reverse_kernel */
void set_port_reverse(bool on);

/* flash_base, and velnand_read_byte pointing at the NAND forwarder or null. */
void set_flash(u32 base, bool nand);

} // namespace gateway_services
