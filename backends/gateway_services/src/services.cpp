/* services.cpp - the gateway services of platform.hpp with C linkage: the
 * driver's globals and calls, each call forwarded to the attached gateway. */
#include "gateway_services/services.hpp"

#include <atomic>

/* Written by the gateway with relaxed atomic stores, read so by the module. */
rcv_hook_t check_rcv_hook = nullptr;
s8 lan_port_map[6] = {-1, -1, -1, -1, -1, -1};
int g_port_reverse_kernel = 0;
int ZORSUPPORT_MULTI_SWITCH_EXT_VAL = 0;
int ZORSUPPORT_VESKO_VAL = 0;
u32 flash_base = 0;
nand_read_fn velnand_read_byte = nullptr;

namespace gateway_services {
namespace {

static_assert(sizeof(lan_port_map) == kPortMapEntries);

std::atomic<Services *> g_attached{nullptr};

Services *gateway() {
    return g_attached.load(std::memory_order_acquire);
}

template <typename T> void store(T &var, T value) {
    __atomic_store_n(&var, value, __ATOMIC_RELAXED);
}
template <typename T> T load(const T &var) {
    return __atomic_load_n(&var, __ATOMIC_RELAXED);
}

u8 nand_forwarder(u32 addr, int mode) {
    if (Services *gw = gateway())
        return gw->nand_read(addr, mode);
    return 0xFF; /* erased */
}

} // namespace

bool attach(Services &gw) {
    Services *none = nullptr;
    return g_attached.compare_exchange_strong(none, &gw, std::memory_order_acq_rel);
}

void detach(Services &gw) {
    Services *expected = &gw;
    if (g_attached.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
        reset_globals();
}

bool attached() {
    return gateway() != nullptr;
}

void reset_globals() {
    set_receive_hook(nullptr);
    set_port_map(port_map_of(0));
    set_eight_port(false);
    set_operator_edition(false);
    set_port_reverse(false);
    store<u32>(flash_base, 0);
    store<nand_read_fn>(velnand_read_byte, nullptr);
}

rcv_hook_t receive_hook() {
    /* Acquire: the module stores the hook after preparing what it reads. */
    return __atomic_load_n(&check_rcv_hook, __ATOMIC_ACQUIRE);
}

void set_receive_hook(rcv_hook_t hook) {
    store<rcv_hook_t>(check_rcv_hook, hook);
}

PortMap port_map() {
    PortMap map;
    for (std::size_t i = 0; i < kPortMapEntries; i++)
        map[i] = load(lan_port_map[i]);
    return map;
}

int mapped_ports() {
    int n = 0;
    for (std::size_t i = 0; i < kPortMapEntries; i++)
        n += load(lan_port_map[i]) != -1 ? 1 : 0;
    return n;
}

void set_port_map(const PortMap &map) {
    for (std::size_t i = 0; i < kPortMapEntries; i++)
        store<s8>(lan_port_map[i], map[i]);
}

PortMap port_map_of(std::size_t ports) {
    PortMap map;
    for (std::size_t i = 0; i < kPortMapEntries; i++)
        map[i] = i < ports ? static_cast<s8>(i) : s8{-1};
    return map;
}

bool eight_port() {
    return load(ZORSUPPORT_MULTI_SWITCH_EXT_VAL) != 0;
}
void set_eight_port(bool on) {
    store(ZORSUPPORT_MULTI_SWITCH_EXT_VAL, on ? 1 : 0);
}
bool operator_edition() {
    return load(ZORSUPPORT_VESKO_VAL) != 0;
}
void set_operator_edition(bool on) {
    store(ZORSUPPORT_VESKO_VAL, on ? 1 : 0);
}
bool port_reverse() {
    return load(g_port_reverse_kernel) != 0;
}
void set_port_reverse(bool on) {
    store(g_port_reverse_kernel, on ? 1 : 0);
}

void set_flash(u32 base, bool nand) {
    store<u32>(flash_base, base);
    store<nand_read_fn>(velnand_read_byte, nand ? &nand_forwarder : nullptr);
}

} // namespace gateway_services

int macSend(u32 selector, struct sk_buff *skb) {
    if (gateway_services::Services *gw = gateway_services::gateway())
        return gw->transmit(selector, skb);
    kfree_skb(skb); /* no driver: the frame is gone all the same */
    return -1;
}

int __ORVA_HOOK(int hook_id, int sub_id, void *record) {
    if (gateway_services::Services *gw = gateway_services::gateway())
        return gw->switch_hook(hook_id, sub_id, record);
    return -1;
}

u32 soc_read32(u32 addr) {
    if (gateway_services::Services *gw = gateway_services::gateway())
        return gw->soc_read(addr);
    return 0;
}

u8 ReadSPIByte(u32 addr, int mode) {
    if (gateway_services::Services *gw = gateway_services::gateway())
        return gw->spi_read(addr, mode);
    return 0xFF;
}
