/* param_table.cpp - the seven run-time parameters as text, applying a write
 * of one of them, and parsing the VLAN tag list. process context. */
#include "detector/state.hpp"

/* A listing may be read while a row is written: every byte is stored whole,
 * and the last byte of the field stays NUL. */
static void set_text(char *dst, u32 size, const char *src) {
    u32 n = 0;
    for (; n + 1 < size && src[n]; n++)
        WRITE_ONCE(dst[n], src[n]);
    for (; n < size; n++)
        WRITE_ONCE(dst[n], '\0');
}

static bool same_text(const char *a, const char *b) {
    const size_t n = strlen(a);
    return n == strlen(b) && memcmp(a, b, n) == 0;
}

enum param_row : u32 {
    PARAM_ENABLE,
    PARAM_EXIST_PERIOD,
    PARAM_CANCEL_PERIOD,
    PARAM_VLAN_TAG,
    PARAM_ETHERTYPE,
    PARAM_DETECT_MASK,
    PARAM_SHUT_MASK,
};

static const char *const param_names[PARAM_COUNT] = {
    "Enable",       "LoopExistPeriod",         "LoopCancelPeriod",   "VlanTag",
    "EthernetType", "LOOP_DETECT_EANBLE_PORT", "LOOP_AUTO_SHUT_LAN",
};

void param_table_init(void) {
    const char *mask_text = current_layout().mask_default;
    const char *const defaults[PARAM_COUNT] = {
        "Yes", "5", "300", "untagged", "0xFFFA", mask_text, mask_text,
    };
    for (u32 i = 0; i < PARAM_COUNT; i++) {
        set_text(det.param_table[i].paraName, PARAM_NAME_LEN, param_names[i]);
        set_text(det.param_table[i].paraValue, PARAM_VALUE_LEN, defaults[i]);
    }
}

/* White space as the kernel's scanner knows it. */
static bool scan_space(char c) {
    const u8 b = static_cast<u8>(c);
    return b == ' ' || (b >= '\t' && b <= '\r') || b == 0xA0;
}

/* Decimal period in seconds, as the kernel's "%d" reads it (leading white
 * space, a '-' but no '+', digits). Returns false when no number is there;
 * *ok false when the number is negative or its tick count would not fit in
 * 32 bits. */
static bool parse_period(const char *text, u32 *seconds, bool *ok) {
    const char *p = text;
    while (scan_space(*p))
        p++;
    const bool negative = *p == '-';
    if (negative)
        p++;
    if (*p < '0' || *p > '9')
        return false;
    u32 value = 0;
    bool too_big = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (value > (PERIOD_MAX_SECONDS - static_cast<u32>(*p - '0')) / 10)
            too_big = true;
        else
            value = value * 10 + static_cast<u32>(*p - '0');
    }
    *ok = !too_big && !(negative && value != 0);
    *seconds = value;
    return true;
}

static void apply_mask(u32 *mask, const char *value) {
    u32 m = READ_ONCE(*mask);
    sscanf(value, "%x", &m);
    WRITE_ONCE(*mask, m & all_ports_mask());
}

/* Apply one write of row index. Returns 0, or -EFAULT for a period that is
 * negative or too large, in which case nothing changed. */
int param_vaule_modify(u32 index, const char *value) {
    if (index >= PARAM_COUNT)
        return 0;
    param_entry *row = &det.param_table[index];
    if (same_text(value, row->paraValue))
        return 0;

    switch (index) {
    case PARAM_ENABLE:
        set_loopback_enable(same_text(value, "Yes") ? 1 : 0);
        start_detect();
        break;
    case PARAM_EXIST_PERIOD:
    case PARAM_CANCEL_PERIOD: {
        const bool probe = index == PARAM_EXIST_PERIOD;
        u32 *period = probe ? &det.LoopExistPeriod : &det.LoopCancelPeriod;
        struct timer_list *timer = probe ? &det.loop_detect_timer : &det.loop_cancel_timer;
        u32 seconds = READ_ONCE(*period);
        bool ok = true;
        if (parse_period(value, &seconds, &ok)) {
            if (!ok)
                return -EFAULT;
            WRITE_ONCE(*period, seconds ? seconds : 1);
        }
        unsigned long flags;
        spin_lock_irqsave(&det.port_lock, flags);
        if (timer_pending(timer) && !det.stopping)
            mod_timer(timer, jiffies + READ_ONCE(*period) * HZ);
        spin_unlock_irqrestore(&det.port_lock, flags);
        break;
    }
    case PARAM_VLAN_TAG:
        set_text(det.loop_vlan_tag, VLAN_TAG_TEXT_LEN, value);
        parse_tag();
        break;
    case PARAM_ETHERTYPE: {
        const u16 type = static_cast<u16>(simple_strtoul(value, nullptr, 16) & 0xFFFF);
        WRITE_ONCE(det.EthernetType, type ? type : PROBE_DEFAULT_ETHERTYPE);
        break;
    }
    case PARAM_DETECT_MASK:
        apply_mask(current_layout().detect_mask, value);
        break;
    case PARAM_SHUT_MASK:
        apply_mask(current_layout().shut_mask, value);
        break;
    }

    set_text(row->paraValue, PARAM_VALUE_LEN, value);
    return 0;
}

static u32 tag_value(const char *text) {
    if (!text || same_text(text, "untaged"))
        return 0;
    return static_cast<u32>(simple_strtoul(text, nullptr, 10));
}

/* Split loop_vlan_tag (in place) into entries "a/b" separated by ",". Entries
 * beyond the table's twenty are dropped. */
void parse_tag(void) {
    WRITE_ONCE(det.vlan_entry_len, 0);
    for (u32 i = 0; i < VLAN_ENTRIES_MAX; i++) {
        WRITE_ONCE(det.vlan_entries[i].first, 0);
        WRITE_ONCE(det.vlan_entries[i].second, 0);
    }

    char *rest = det.loop_vlan_tag;
    char *entry;
    s32 count = 0;
    while ((entry = strsep(&rest, ",")) != nullptr) {
        if (count >= VLAN_ENTRIES_MAX)
            continue;
        char *values = entry;
        const char *first = strsep(&values, "/");
        const char *second = strsep(&values, "/");
        WRITE_ONCE(det.vlan_entries[count].first, tag_value(first));
        WRITE_ONCE(det.vlan_entries[count].second, tag_value(second));
        count++;
        WRITE_ONCE(det.vlan_entry_len, count);
    }
}
