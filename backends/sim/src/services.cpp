/* services.cpp - the gateway services of platform.hpp with C linkage: the
 * driver's globals and calls, each forwarded to the one live Gateway. */
#include "services.hpp"

#include "sim/gateway.hpp"

/* Written by the Gateway with relaxed atomic stores, read so by the module. */
rcv_hook_t check_rcv_hook = nullptr;
s8 lan_port_map[6] = {-1, -1, -1, -1, -1, -1};
int g_port_reverse_kernel = 0;
int ZORSUPPORT_MULTI_SWITCH_EXT_VAL = 0;
int ZORSUPPORT_VESKO_VAL = 0;
u32 flash_base = 0;
nand_read_fn velnand_read_byte = nullptr;

int macSend(u32 selector, struct sk_buff *skb) {
    if (sim::Gateway *gw = sim::Gateway::current())
        return gw->transmit(selector, skb);
    kfree_skb(skb); /* no driver: the frame is gone all the same */
    return -1;
}

int __ORVA_HOOK(int hook_id, int sub_id, void *record) {
    if (sim::Gateway *gw = sim::Gateway::current())
        return gw->switch_hook(hook_id, sub_id, record);
    return -1;
}

u32 soc_read32(u32 addr) {
    if (sim::Gateway *gw = sim::Gateway::current())
        return gw->soc().read(addr);
    return 0;
}

u8 ReadSPIByte(u32 addr, int mode) {
    if (sim::Gateway *gw = sim::Gateway::current())
        return gw->soc().spi_read(addr, mode);
    return 0xFF;
}

namespace sim::detail {

u8 nand_read_byte(u32 addr, int mode) {
    if (Gateway *gw = Gateway::current())
        return gw->soc().nand_read(addr, mode);
    return 0xFF;
}

} // namespace sim::detail
