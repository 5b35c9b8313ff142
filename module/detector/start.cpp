/* start.cpp - detector state, port count, station MAC, hardware profile,
 * and the module's start and stop sequences. */
/* The one definition of each HOOK_INLINE function in a build for size. */
#define LOOPDETECT_HOOK_BODIES
#include "detector/state.hpp"

constinit detector_state det;

/* The two layouts' variables, indexed by the layout flag. */
constinit const layout_view layout_views[2] = {
    {.eight = false,
     .flag_ports = DEFAULT_LAYOUT_FLAGS,
     .type_ports = DEFAULT_LAYOUT_TYPES,
     .port_status = det.lan_port_status,
     .sleep = det.sleep_lanport_st,
     .detect_mask = &det.detect_port_mask,
     .loop_type = det.eth_loop_type,
     .type_set = port_bit(DEFAULT_LAYOUT_TYPES + 1) - 1,
     .mask_default = "0x1F"},
    {.eight = true,
     .flag_ports = MAX_LAN_PORTS,
     .type_ports = MAX_LAN_PORTS,
     .port_status = det.lan_port_status_8port,
     .sleep = det.sleep_lanport_st_8port,
     .detect_mask = &det.detect_port_mask_8port,
     .loop_type = det.eth_loop_type_8port,
     .type_set = port_bit(MAX_LAN_PORTS + 1) - 1,
     .mask_default = "0xFF"},
};

/* process context (start). get_itf_num and param_init are steps of
 * loop_detect_init alone, kept here where it has them inline. */
static void get_itf_num(void) {
    s32 n = 0;

    if (eight_port_layout()) {
        n = MAX_LAN_PORTS;
    } else {
        for (int i = 0; i < PORT_MAP_ENTRIES; i++)
            if (READ_ONCE(lan_port_map[i]) != -1)
                n++;
    }
    WRITE_ONCE(det.itf_num, n);
}

/* The station MAC lives in the boot flash; serial or NAND decides the reader. */
void read_station_mac(void) {
    const u32 base = READ_ONCE(flash_base) + FLASH_MAC_OFFSET;

    for (u32 i = 0; i < ETH_ALEN; i++) {
        const bool spi = !(soc_read32(SOC_REG_FLASH_A) & FLASH_A_NOT_SPI) &&
                         (soc_read32(SOC_REG_FLASH_B) & FLASH_B_SPI);
        u8 byte;
        if (spi) {
            byte = ReadSPIByte(base + i, 0) & 0xFF;
        } else {
            nand_read_fn nand = READ_ONCE(velnand_read_byte);
            byte = nand ? (nand(base + i, 0) & 0xFF) : 0xFF;
        }
        WRITE_ONCE(det.check_smac[i], byte);
    }
}

u32 all_ports_mask(void) {
    const s32 n = READ_ONCE(det.itf_num);
    /* n ports: the low n bits; 32 or more: all of them */
    return n <= 0 ? 0 : 0xFFFFFFFFu >> (n >= 32 ? 0 : 32 - n);
}

/* Lengths up to 2^31 minus this wrap to a value with the top bit set. */
constexpr u32 RCV_LEN_BASE_OFF = PROBE_LEN | 0x80000000u;

/* process context: LoopbackEnable and the receive hook's length base */
void set_loopback_enable(u32 on) {
    WRITE_ONCE(det.LoopbackEnable, on);
    WRITE_ONCE(det.rcv_len_base, on ? PROBE_LEN : RCV_LEN_BASE_OFF);
}

/* process context (start): numeric defaults, then the parameter texts */
static void param_init(void) {
    get_itf_num();
    set_loopback_enable(1);
    WRITE_ONCE(det.LoopExistPeriod, 5);
    WRITE_ONCE(det.LoopCancelPeriod, 300);
    set_text(det.loop_vlan_tag, VLAN_TAG_TEXT_LEN, vlan_tag_default);
    WRITE_ONCE(det.EthernetType, PROBE_DEFAULT_ETHERTYPE);

    const layout_view &layout = current_layout();
    const u32 all = all_ports_mask();
    WRITE_ONCE(*layout.detect_mask, all);
    WRITE_ONCE(*shut_mask_of(layout), all);
    read_station_mac();
    for (int i = 0; i < MAX_LAN_PORTS; i++)
        WRITE_ONCE(det.port_status[i], '0');

    param_table_init();
}

/* process context (module load) */
extern "C" int loop_detect_init(void) {
    spin_lock_init(&det.port_lock);

    init_timer_key(&det.loop_detect_timer, 0, PROBE_TIMER_NAME, nullptr);
    timer_set_function(&det.loop_detect_timer, send_detect_packet, 0);
    timer_set_expires(&det.loop_detect_timer, jiffies + HZ);

    init_timer_key(&det.loop_cancel_timer, 0, RECOVERY_TIMER_NAME, nullptr);
    timer_set_function(&det.loop_cancel_timer, send_cancel_detect_packet, 0);
    timer_set_expires(&det.loop_cancel_timer, jiffies + READ_ONCE(det.LoopCancelPeriod) * HZ);

    /* Both timers exist before the first frame can shut a port. */
    smp_mb();
    WRITE_ONCE(check_rcv_hook, &check_rcv);

    param_init();
    proc_files_create();
    start_detect();
    return 0;
}

/* process context (module unload) */
extern "C" void loop_detect_quit(void) {
    /* From here on a frame or a control-file write still in flight can
     * neither shut a port nor arm a timer behind the deletes below. */
    unsigned long flags;
    spin_lock_irqsave(&det.port_lock, flags);
    det.stopping = 1;
    spin_unlock_irqrestore(&det.port_lock, flags);

    /* Every port we shut comes back, whatever the layout counts. */
    for (u32 i = 0; i < MAX_LAN_PORTS; i++)
        if (READ_ONCE(det.lan_port_stats) & (1u << i))
            open_lan_port(static_cast<u8>(i + 1));

    if (det.restart_AN_ephy_timer_ready)
        del_timer_sync(&det.restart_AN_ephy_timer);
    del_timer_sync(&det.loop_cancel_timer);
    del_timer_sync(&det.loop_detect_timer);

    smp_mb();
    WRITE_ONCE(check_rcv_hook, nullptr);

    proc_files_remove();
}

#ifdef LOOPDETECT_HOST_RELOAD
/* A host process loads the module again and again within one image; a kernel
 * loads a fresh copy each time, so its build has no use for this (nor for the
 * state-sized temporary it needs). */
extern "C" void loop_detect_reset_state(void) {
    det = detector_state{};
}
#endif
