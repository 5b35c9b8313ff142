/* state.hpp - the detector's state and every operation of the module,
 * private to module/ and its white-box tests (the public face is
 * loopdetect.hpp). One global instance `det` holds all state; a freshly
 * constructed instance is a freshly loaded module. */
#ifndef LOOPDETECT_STATE_HPP
#define LOOPDETECT_STATE_HPP

#include "loopdetect.hpp"

/* ---- shared words ---------------------------------------------------------
 * Receive path, timers and control files share these variables. Each is read
 * and written whole; these keep the compiler from tearing or caching them. */
template <typename T> __attribute__((always_inline)) inline T ld_read_once(const T &x) {
    return __atomic_load_n(&x, __ATOMIC_RELAXED);
}
template <typename T, typename V>
__attribute__((always_inline)) inline void ld_write_once(T &x, V v) {
    __atomic_store_n(&x, static_cast<T>(v), __ATOMIC_RELAXED);
}
#define READ_ONCE(x) ld_read_once(x)
#define WRITE_ONCE(x, v) ld_write_once((x), (v))

/* A function the receive hook has inline when the module is built for
 * speed. Built for size (-Os), every caller shares one out-of-line copy:
 * start.cpp (LOOPDETECT_HOOK_BODIES) holds its one definition, the other
 * files its declaration (HOOK_BODIES 0). */
#ifndef __OPTIMIZE_SIZE__
#define HOOK_INLINE inline
#define HOOK_ALWAYS_INLINE __attribute__((always_inline)) inline /* in every caller */
#define HOOK_BODIES 1
#else
#define HOOK_INLINE __attribute__((noinline))
#define HOOK_ALWAYS_INLINE __attribute__((noinline))
#ifdef LOOPDETECT_HOOK_BODIES
#define HOOK_BODIES 1
#else
#define HOOK_BODIES 0 /* declared only */
#endif
#endif

/* ---- sizes ------------------------------------------------------------------ */
constexpr int DEFAULT_LAYOUT_TYPES = 4; /* eth_loop_type */
constexpr int VLAN_ENTRIES_MAX = 20;
constexpr int PARAM_COUNT = 7;
constexpr int PARAM_NAME_LEN = 32;
constexpr int PARAM_VALUE_LEN = 256;
constexpr int VLAN_TAG_TEXT_LEN = 256;

/* ---- probe frame (the wire layout is in loopdetect.hpp) ------------------------ */
constexpr u32 PROBE_ALLOC_SIZE = 130; /* data area of a probe buffer */
constexpr int PROBE_HEADROOM = 32;    /* room for two 802.1Q tags in front */
constexpr u32 ETH_ALEN = 6;
constexpr u32 ETH_HLEN = 14; /* dst, src, EtherType */
constexpr u32 VLAN_HLEN = 4;
constexpr u32 ETH_SMAC_OFF = 6;
constexpr u32 ETH_TYPE_OFF = 12;
constexpr u16 ETH_P_8021Q = 0x8100;
static_assert(PROBE_LEN == ETH_HLEN + PROBE_PAYLOAD_LEN, "untagged probe: header and payload");

constexpr u32 RESTART_AN_DELAY = 5 * HZ;

/* ---- detector state ------------------------------------------------------------ */
struct vlan_entry {
    u32 first;
    u32 second;
};

struct param_entry {
    char paraName[PARAM_NAME_LEN];
    char paraValue[PARAM_VALUE_LEN];
};

enum hw_profile { HW_PROFILE_STANDARD, HW_PROFILE_SINGLE_PORT, HW_PROFILE_TAGGED_INGRESS };

struct detector_state {
    u32 LoopbackEnable = 1;
    u32 LoopExistPeriod = 5;
    u32 LoopCancelPeriod = 300;
    u16 EthernetType = PROBE_DEFAULT_ETHERTYPE;
    char loop_vlan_tag[VLAN_TAG_TEXT_LEN] = "untagged";
    vlan_entry vlan_entries[VLAN_ENTRIES_MAX] = {};
    s32 vlan_entry_len = 0;
    s32 itf_num = 0;
    u8 check_smac[ETH_ALEN] = {0x00, 0xFF, 0xFF, 0xCC, 0x11, 0x10};
    u8 check_dmac[ETH_ALEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    u8 lan_port_stats = 0;
    char port_status[10] = "00000000";
    char eth_loop_type[5] = "0000";
    char eth_loop_type_8port[9] = "00000000";
    s32 lan_port_status[DEFAULT_LAYOUT_FLAGS] = {1, 1, 1, 1, 1};
    s32 lan_port_status_8port[MAX_LAN_PORTS] = {1, 1, 1, 1, 1, 1, 1, 1};
    u8 sleep_lanport_st[DEFAULT_LAYOUT_FLAGS] = {1, 1, 1, 1, 1};
    u8 sleep_lanport_st_8port[MAX_LAN_PORTS] = {1, 1, 1, 1, 1, 1, 1, 1};
    u32 detect_port_mask = 0x1F;
    u32 auto_shut_mask = 0x1F;
    u32 detect_port_mask_8port = 0xFF;
    u32 auto_shut_mask_8port = 0xFF;
    struct timer_list loop_detect_timer = {};
    struct timer_list loop_cancel_timer = {};
    struct timer_list restart_AN_ephy_timer = {};
    /* Each row's name, in the order of the rows (param_table.cpp), is part of
     * the loaded image: nothing ever writes a name. The values are written at
     * start (param_table_init) and by param_vaule_modify. */
    param_entry param_table[PARAM_COUNT] = {
        {"Enable", ""},
        {"LoopExistPeriod", ""},
        {"LoopCancelPeriod", ""},
        {"VlanTag", ""},
        {"EthernetType", ""},
        {"LOOP_DETECT_EANBLE_PORT", ""},
        {"LOOP_AUTO_SHUT_LAN", ""},
    };

    /* Bookkeeping of our own, not part of the listed state. */
    u8 restart_AN_ephy_timer_ready = 0; /* initialised at least once */
    u8 restart_AN_ports = 0;            /* ports powered up since the restart timer was armed */
    u16 restart_AN_phy[MAX_LAN_PORTS] = {};
    struct proc_dir_entry *proc_entries[5] = {};
    spinlock_t port_lock = {}; /* shutdowns, reopenings, AN restarts */
    u8 stopping = 0;           /* unload under way: no shutdown, no timer armed */
    /* What the receive hook subtracts from every frame's length: PROBE_LEN
     * while LoopbackEnable is nonzero, and while it is 0 a value no frame's
     * length comes near, so that one test rejects on both. Written together
     * with LoopbackEnable (set_loopback_enable). */
    u32 rcv_len_base = PROBE_LEN;
};

extern detector_state det;

/* The variables of the layout in force, from one read of the layout flag. An
 * entry point takes one view and uses it throughout, so a flag that changes
 * meanwhile cannot mix the two layouts' variables within one frame or write. */
struct layout_view {
    bool eight;
    u8 flag_ports; /* entries of port_status and sleep: 8 or 5 */
    /* characters of loop_type, and the highest port operate_lanport
     * reaches: 8 or 4 */
    u8 type_ports;
    s32 *port_status; /* lan_port_status(_8port): acceptance flags */
    u8 *sleep;        /* sleep_lanport_st(_8port) */
    /* detect_port_mask(_8port); auto_shut_mask(_8port) is the next word */
    u32 *detect_mask;
    char *loop_type;          /* eth_loop_type(_8port) */
    u32 type_set;             /* ports 1..type_ports as a port set */
    const char *mask_default; /* the masks' parameter text at start */
};
extern const layout_view layout_views[2]; /* default, eight-port */

/* Each layout's auto-shut mask is the word right after its detect mask, so
 * both are reached through the one pointer a view gives. */
static_assert(__builtin_offsetof(detector_state, auto_shut_mask) ==
                      __builtin_offsetof(detector_state, detect_port_mask) + sizeof(u32) &&
                  __builtin_offsetof(detector_state, auto_shut_mask_8port) ==
                      __builtin_offsetof(detector_state, detect_port_mask_8port) + sizeof(u32),
              "masks side by side");
inline u32 *shut_mask_of(const layout_view &layout) {
    return layout.detect_mask + 1;
}

/* Layout flag: read afresh at every use. */
inline bool eight_port_layout(void) {
    return READ_ONCE(ZORSUPPORT_MULTI_SWITCH_EXT_VAL) != 0;
}
HOOK_INLINE const layout_view &current_layout(void)
#if HOOK_BODIES
{
    return eight_port_layout() ? layout_views[1] : layout_views[0];
}
#else
    ;
#endif

/* Every LAN port the layout counts: (1 << itf_num) - 1. */
u32 all_ports_mask(void);

/* ---- start and stop (start.cpp) ---------------------------------------------- */
/* loop_detect_init, loop_detect_quit, loop_detect_reset_state: loopdetect.hpp */
void set_loopback_enable(u32 on);
void read_station_mac(void);
/* Bank 1 of the strap word holds both straps four bits above bank 0's. */
constexpr u32 STRAP_BANK_SHIFT = 4;
static_assert(STRAP_A_BANK1 == STRAP_A_BANK0 << STRAP_BANK_SHIFT &&
                  STRAP_B_BANK1 == STRAP_B_BANK0 << STRAP_BANK_SHIFT,
              "the two banks differ by one shift");

/* Profile from the SoC strap registers, read uncached at every call, all
 * three in this order whatever they hold. Inline: the receive hook
 * evaluates it twice per returning probe. */
HOOK_INLINE hw_profile hw_profile_query(void)
#if HOOK_BODIES
{
    const u32 bonding = soc_read32(SOC_REG_BONDING) & BONDING_MASK;
    const u32 family = soc_read32(SOC_REG_CHIP) >> CHIP_FAMILY_SHIFT;
    const u32 strap = soc_read32(SOC_REG_STRAP);

    if (family != CHIP_FAMILY_PROFILED)
        return HW_PROFILE_STANDARD;
    const u32 straps = (strap & STRAP_BANK) ? strap >> STRAP_BANK_SHIFT : strap;
    if (bonding == 2)
        return (straps & STRAP_B_BANK0) ? HW_PROFILE_SINGLE_PORT : HW_PROFILE_TAGGED_INGRESS;
    if (bonding == 3 && (straps & STRAP_A_BANK0))
        return HW_PROFILE_TAGGED_INGRESS;
    return HW_PROFILE_STANDARD;
}
#else
    ;
#endif

/* ---- probe frame and probe cycle ----------------------------------------------- */
struct sk_buff *alloc_detect_skb(u8 port, const vlan_entry *entry);
/* The port-bit byte of a probe for port (0 for a port outside 1..8). */
u8 probe_port_bit(u32 port);
/* timer context; the source stays with the caller, unchanged. Inline, in
 * the frame-set sender. */
inline struct sk_buff *copy_detect_skb(struct sk_buff *skb, u8 port) {
    if (!skb)
        return nullptr;
    struct sk_buff *copy = skb_copy(skb, GFP_ATOMIC);
    if (!copy)
        return nullptr;
    skb_network_header(copy)[PAYLOAD_PORTBIT_OFF] = probe_port_bit(port);
    return copy;
}
void send_probe_sets(bool burst);
void send_detect_packet(u32 data);
enum timer_step_kind { TIMER_REARM, TIMER_REARM_IF_PENDING, TIMER_START, TIMER_DROP_IF_IDLE };
/* The two cycles, each with its timer and its period in seconds: index i
 * is (&det.loop_detect_timer)[i] and (&det.LoopExistPeriod)[i]. */
enum cycle_index : u32 { CYCLE_PROBE, CYCLE_RECOVERY };
static_assert(__builtin_offsetof(detector_state, LoopCancelPeriod) ==
                      __builtin_offsetof(detector_state, LoopExistPeriod) + sizeof(u32) &&
                  __builtin_offsetof(detector_state, loop_cancel_timer) ==
                      __builtin_offsetof(detector_state, loop_detect_timer) +
                          sizeof(struct timer_list),
              "each cycle's timer and period where the other's are, one further on");
void timer_step(cycle_index cycle, timer_step_kind kind);
void start_detect(void);

/* ---- classifier ----------------------------------------------------------------- */
/* check_rcv: loopdetect.hpp */
/* Ingress marker the driver put in the control block: interface 1..10, else
 * 0. Inline: the classifier has it in its path. */
inline u32 skbFromWhichVirtualEthItf2(const struct sk_buff *skb) {
    /* Below the base the difference wraps, and its index with it. Rotated
     * by the step's four bits, a difference off the step keeps its low bits
     * at the top, far above any interface. */
    static_assert(INGRESS_MARKER_STEP == 1u << 4, "the rotation is the step's");
    const u32 delta = skb_cb_word(skb) - INGRESS_MARKER_BASE;
    const u32 itf = (delta >> 4) | (delta << 28);
    return itf - 1 < INGRESS_MARKER_MAX_ITF ? itf : 0;
}

/* ---- PHY power control, shutdown and recovery ------------------------------------ */
/* One request through the switch hook. Every word of the record is stored,
 * those the request does not use as zero: no word carries anything of ours,
 * and no memset call is needed for it. Any context; no lock of its own. */
inline int switch_request_call(switch_request *req, u32 cmd, u32 phy_addr, u32 reg_num, u32 value) {
    req->cmd = cmd;
    req->reserved0 = 0;
    req->phy_addr = phy_addr;
    req->reg_num = reg_num;
    req->value = value;
    req->reserved1[0] = 0;
    req->reserved1[1] = 0;
    req->reserved1[2] = 0;
    req->reserved1[3] = 0;
    return __ORVA_HOOK(SWITCH_HOOK_ID, SWITCH_HOOK_SUB, req);
}
static_assert(sizeof(switch_request) == 9 * sizeof(u32), "every word stored above");
/* One request through the switch hook, its record on this frame: the word
 * the request answers with (the lookup's PHY address, the read's value), or
 * fail when the hook fails. Every request of the module is on register
 * MII_BMCR (the lookup and the shutdown notice carry 0 there, which it is). */
static_assert(MII_BMCR == 0, "the lookup's and the notice's register word");
HOOK_ALWAYS_INLINE u32 switch_ask(u32 cmd, u32 phy, u32 value, u32 fail)
#if HOOK_BODIES
{
    switch_request req;
    if (switch_request_call(&req, cmd, phy, MII_BMCR, value) == SWITCH_HOOK_FAIL)
        return fail;
    return cmd == SWITCH_REQ_PORT_TO_PHY ? req.phy_addr : req.value;
}
#else
    ;
#endif
void write_port_reg(u16 port, s32 mode);
void restart_AN_ephy(u32 data);
inline bool valid_port(u8 port) {
    return port >= 1 && port <= MAX_LAN_PORTS;
}
/* Store a port's sleep state where the layout hand keeps one; called with
 * det.port_lock held, in the same locked step as the port's change. */
__attribute__((always_inline)) inline void store_sleep_locked(u8 port, const layout_view *hand,
                                                              u8 sleep) {
    if (hand && port <= hand->flag_ports)
        WRITE_ONCE(hand->sleep[port - 1], sleep);
}
/* A helper of the receive hook's paths that every caller has inline when
 * built for speed; built for size, callers share one copy. */
#ifdef __OPTIMIZE_SIZE__
#define HOOK_SHARED __attribute__((noinline))
#else
#define HOOK_SHARED __attribute__((always_inline)) inline
#endif
/* The shutdown step (shut) or the reopening step of a port; called with
 * det.port_lock held. A shutdown of a port not shut, or a reopening of one
 * we shut, flips its bit in lan_port_stats and powers its PHY the other
 * way; the shutdown then sends the notice and arms the recovery timer, the
 * reopening marks port_status. A shutdown marks port_status even for a port
 * shut already; a reopening clears the port's loop type either way. 1 when a
 * port we had shut is powered up again. */
__attribute__((always_inline)) inline s32 shut_or_open_locked(u8 port, bool shut) {
    s32 reopened = 0;
    const u8 bit = static_cast<u8>(port_bit(port));
    const u8 stats = READ_ONCE(det.lan_port_stats);
    if (!(stats & bit) == shut) {
        WRITE_ONCE(det.lan_port_stats, stats ^ bit);
        write_port_reg(port, shut ? 0 : 1);
        if (shut) {
            switch_ask(SWITCH_REQ_SHUTDOWN_NOTICE, 0, 0, 0);
            mod_timer(&det.loop_cancel_timer, jiffies + READ_ONCE(det.LoopCancelPeriod) * HZ - HZ);
        } else {
            WRITE_ONCE(det.port_status[port - 1], '0');
            reopened = 1;
        }
    }
    if (shut) {
        WRITE_ONCE(det.port_status[port - 1], '1');
    } else {
        const layout_view &layout = current_layout();
        if (port <= layout.type_ports)
            WRITE_ONCE(layout.loop_type[port - 1], '0');
    }
    return reopened;
}
/* Operator edition: a port put to sleep by hand stays shut. Read under
 * det.port_lock, where the sleep state changes together with the port. */
__attribute__((always_inline)) inline bool port_asleep(u8 port) {
    if (!READ_ONCE(ZORSUPPORT_VESKO_VAL))
        return false;
    /* The default layout keeps five sleep states; a sixth port has none and
     * is reopened like any awake port. */
    const layout_view &layout = current_layout();
    return port <= layout.flag_ports && READ_ONCE(layout.sleep[port - 1]) == 0;
}
/* What one locked step does to a port. */
enum port_step_kind {
    PORT_SHUT,    /* shut it */
    PORT_REOPEN,  /* reopen it */
    PORT_RECOVER, /* reopen it unless it is asleep (recovery) */
};
/* Every context; takes det.port_lock. One locked step on a port; with hand,
 * also store its sleep state in that step, so that a recovery cycle sees
 * either the port awake and open or asleep and shut. 1 when the step
 * reopened a port we had shut. Here rather than in port_control.cpp, so
 * that the receive hook may have its shutdown inline. */
HOOK_ALWAYS_INLINE s32 port_step(u8 port, port_step_kind kind, const layout_view *hand, u8 sleep)
#if HOOK_BODIES
{
    if (!valid_port(port))
        return 0;
    s32 reopened = 0;
    unsigned long flags;
    spin_lock_irqsave(&det.port_lock, flags);
    /* The sleep state first: a step that stores one (a shutdown or a
     * reopening by hand) never reads it, and no other context sees the
     * port before the lock is released. */
    store_sleep_locked(port, hand, sleep);
    /* no shutdown while unloading; a recovery leaves a sleeping port shut */
    if (kind == PORT_SHUT ? !det.stopping : kind == PORT_REOPEN || !port_asleep(port))
        reopened = shut_or_open_locked(port, kind == PORT_SHUT);
    spin_unlock_irqrestore(&det.port_lock, flags);
    return reopened;
}
#else
    ;
#endif
/* Every context; takes det.port_lock. Shut a port; with hand, also store its
 * sleep state in the same locked step (set_lan_port_by_hand). */
inline void shut_port(u8 port, const layout_view *hand, u8 sleep) {
    port_step(port, PORT_SHUT, hand, sleep);
}
/* receive context (classifier) or process context (operate_lanport) */
inline void close_lan_port(u8 port) {
    shut_port(port, nullptr, 0);
}
s32 open_lan_port(u8 port);
/* process context (operate_lanport): open (value 1) or close (value 0) a
 * port by hand and store its sleep state in the same locked step. */
inline void set_lan_port_by_hand(u8 port, s32 value, const layout_view &layout) {
    port_step(port, value == 1 ? PORT_REOPEN : PORT_SHUT, &layout, static_cast<u8>(value));
}
void send_cancel_detect_packet(u32 data);
/* One of the module's listed port operations, though nothing calls it: not
 * the module, and no platform today. It marks a port in port_status. Inline,
 * so that the module's image carries no copy while nothing calls it. */
inline void modify_port_status(u8 port, char c) {
    if (valid_port(port))
        WRITE_ONCE(det.port_status[port - 1], c);
}

/* ---- parameters and control files ---------------------------------------------- */
int param_vaule_modify(u32 index, const char *value);
/* A text field that listings may read meanwhile: stored byte by byte, the
 * rest of its size NUL. */
void set_text(char *dst, u32 size, const char *src);
/* VlanTag's text at start (param_table.cpp): one copy for the row and
 * loop_vlan_tag. */
extern const char vlan_tag_default[];
/* Each row's text at start (param_table.cpp); the two masks' text depends
 * on the layout (null there). */
extern const char *const param_defaults[PARAM_COUNT];
/* Every row's value as at start; inline, in the start sequence. */
inline void param_table_init(void) {
    const char *mask_text = current_layout().mask_default;
    for (u32 i = 0; i < PARAM_COUNT; i++) {
        const char *value = param_defaults[i];
        set_text(det.param_table[i].paraValue, PARAM_VALUE_LEN, value ? value : mask_text);
    }
}
/* The control files (control_files.cpp), each with its path and handlers;
 * created and removed inline in the start and stop sequences. */
enum proc_file_index : u32 {
    PROC_LOOP_DETECT,
    PROC_LOOP_LANSTATUS,
    PROC_OPERATE_LANPORT,
    PROC_LOOP_DETECT_STATUS,
    PROC_LOOP_DETECT_STATUS2,
    PROC_FILES,
};

struct proc_file_def {
    const char *path;
    read_proc_t *read;
    write_proc_t *write;
};

extern const proc_file_def proc_files[PROC_FILES];

inline void proc_files_create(void) {
    for (u32 i = 0; i < PROC_FILES; i++) {
        const proc_file_def *def = &proc_files[i];
        det.proc_entries[i] = nullptr;
        if (!def->read && !READ_ONCE(ZORSUPPORT_VESKO_VAL)) /* operator edition only */
            continue;
        struct proc_dir_entry *entry = create_proc_entry(def->path, 0, nullptr);
        if (!entry)
            continue; /* skipped; the others still come */
        if (def->read)
            proc_set_read(entry, def->read);
        if (def->write)
            proc_set_write(entry, def->write);
        det.proc_entries[i] = entry;
    }
}

inline void proc_files_remove(void) {
    for (u32 i = 0; i < PROC_FILES; i++) {
        if (!det.proc_entries[i])
            continue;
        remove_proc_entry(proc_files[i].path, nullptr);
        det.proc_entries[i] = nullptr;
    }
}

int loop_detect_read_proc(char *page, char **start, long off, int count, int *eof, void *data);
int loop_detect_write_proc(struct file *file, const char *buffer, unsigned long count, void *data);
int loop_lanstatus_read_proc(char *page, char **start, long off, int count, int *eof, void *data);
int loop_lanstatus_write_proc(struct file *file, const char *buffer, unsigned long count,
                              void *data);
int operate_lanport_write_proc(struct file *file, const char *buffer, unsigned long count,
                               void *data);
int loop_detect_status_read_proc(char *page, char **start, long off, int count, int *eof,
                                 void *data);
int loop_detect_status2_read_proc(char *page, char **start, long off, int count, int *eof,
                                  void *data);

/* Largest period a timer can reach: 32-bit jiffies compare wrap-safely, so an
 * expiry more than 2^31 - 1 ticks ahead would count as already past. */
constexpr u32 PERIOD_MAX_SECONDS = 0x7FFFFFFFu / HZ;

#endif /* LOOPDETECT_STATE_HPP */
