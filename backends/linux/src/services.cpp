/* services.cpp - the gateway services of platform.hpp with C linkage, each
 * forwarded to the one live linux_backend::Gateway. */
#include "linux_backend/gateway.hpp"

#include "platform.hpp"

using linux_backend::Gateway;

/* Written by the Gateway with relaxed atomic stores, read so by the module. */
rcv_hook_t check_rcv_hook = nullptr;
s8 lan_port_map[6] = {-1, -1, -1, -1, -1, -1};
int g_port_reverse_kernel = 0;
int ZORSUPPORT_MULTI_SWITCH_EXT_VAL = 0;
int ZORSUPPORT_VESKO_VAL = 0;
u32 flash_base = 0;
nand_read_fn velnand_read_byte = nullptr;

int macSend(u32 selector, struct sk_buff *skb) {
    if (Gateway *gw = Gateway::current())
        return gw->transmit(selector, skb);
    kfree_skb(skb);
    return -1;
}

int __ORVA_HOOK(int hook_id, int sub_id, void *record) {
    if (Gateway *gw = Gateway::current())
        return gw->switch_hook(hook_id, sub_id, record);
    return -1;
}

u32 soc_read32(u32 addr) {
    if (Gateway *gw = Gateway::current())
        return gw->soc_read(addr);
    return 0;
}

u8 ReadSPIByte(u32 addr, int) {
    if (Gateway *gw = Gateway::current())
        return gw->flash_read(addr);
    return 0xFF;
}
