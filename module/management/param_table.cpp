/* param_table.cpp - the seven run-time parameters as text, applying a write
 * of one of them, and parsing the VLAN tag list. process context. */
#include "detector/state.hpp"

/* A listing may be read while a row is written: every byte is stored whole,
 * and the last byte of the field stays NUL. */
void set_text(char *dst, u32 size, const char *src) {
    u32 n = 0;
    for (; n + 1 < size && src[n]; n++)
        WRITE_ONCE(dst[n], src[n]);
    for (; n < size; n++)
        WRITE_ONCE(dst[n], '\0');
}

/* Out of line: one copy for the rows' compare and the "Yes" test. */
__attribute__((noinline)) static bool same_text(const char *a, const char *b) {
    for (; *a == *b; a++, b++)
        if (!*a)
            return true;
    return false;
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

const char vlan_tag_default[] = "untagged";

/* Each row's text at start, which param_table_init (state.hpp) writes; the
 * two masks' text depends on the layout (null here). */
const char *const param_defaults[PARAM_COUNT] = {
    "Yes", "5", "300", vlan_tag_default, "0xFFFA", nullptr, nullptr,
};

/* The rows' names, as the state's image holds them (state.hpp). */
constexpr bool row_named(u32 row, const char *name) {
    const detector_state image{};
    const char *have = image.param_table[row].paraName;
    for (; *have == *name; have++, name++)
        if (!*have)
            return true;
    return false;
}
static_assert(row_named(PARAM_ENABLE, "Enable") &&
                  row_named(PARAM_EXIST_PERIOD, "LoopExistPeriod") &&
                  row_named(PARAM_CANCEL_PERIOD, "LoopCancelPeriod") &&
                  row_named(PARAM_VLAN_TAG, "VlanTag") &&
                  row_named(PARAM_ETHERTYPE, "EthernetType") &&
                  row_named(PARAM_DETECT_MASK, "LOOP_DETECT_EANBLE_PORT") &&
                  row_named(PARAM_SHUT_MASK, "LOOP_AUTO_SHUT_LAN"),
              "the rows' names in the rows' order");

/* White space as the kernel's scanner knows it. */
static bool scan_space(char c) {
    const u8 b = static_cast<u8>(c);
    return b == ' ' || (b >= '\t' && b <= '\r') || b == 0xA0;
}

/* What a period write holds. */
enum period_text { PERIOD_NONE, PERIOD_BAD, PERIOD_GOOD };

/* Decimal period in seconds, as the kernel's "%d" reads it (leading white
 * space, a '-' but no '+', digits). PERIOD_NONE when no number is there;
 * PERIOD_BAD when it is negative or its tick count would not fit in 32 bits;
 * otherwise *seconds is the number. */
static period_text parse_period(const char *p, u32 *seconds) {
    while (scan_space(*p))
        p++;
    const bool negative = *p == '-';
    p += negative;
    period_text text = PERIOD_NONE;
    u32 value = 0;
    for (u32 digit; (digit = static_cast<u8>(*p - '0')) <= 9; p++) {
        /* value never exceeds PERIOD_MAX_SECONDS, so this cannot wrap */
        value = value * 10 + digit;
        if (value > PERIOD_MAX_SECONDS)
            return PERIOD_BAD;
        text = PERIOD_GOOD;
    }
    if (negative && value != 0)
        return PERIOD_BAD;
    *seconds = value;
    return text;
}

static void apply_mask(u32 *mask, const char *value) {
    u32 m = READ_ONCE(*mask);
    sscanf(value, "%x", &m);
    WRITE_ONCE(*mask, m & all_ports_mask());
}

/* The two periods in the order of the rows, which is the cycles' order
 * (state.hpp). */
static_assert(PARAM_CANCEL_PERIOD == PARAM_EXIST_PERIOD + 1 && CYCLE_RECOVERY == CYCLE_PROBE + 1 &&
                  CYCLE_PROBE == 0 && PARAM_SHUT_MASK == PARAM_DETECT_MASK + 1,
              "rows and their variables in the same order");

/* One value of an entry: decimal, or 0 when absent; "untaged" (like any
 * text without digits) reads as 0. Out of line: one copy for both values. */
__attribute__((noinline)) static u32 tag_value(const char *text) {
    return text ? static_cast<u32>(simple_strtoul(text, nullptr, 10)) : 0;
}

/* Split loop_vlan_tag (in place) into entries "a/b" separated by ",". Entries
 * beyond the table's twenty are dropped. */
static void parse_tag(void) {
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
        vlan_entry *e = &det.vlan_entries[count];
        WRITE_ONCE(e->first, tag_value(strsep(&entry, "/")));
        WRITE_ONCE(e->second, tag_value(strsep(&entry, "/")));
        count++;
        WRITE_ONCE(det.vlan_entry_len, count);
    }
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
        u32 *period = &det.LoopExistPeriod + (index - PARAM_EXIST_PERIOD);
        u32 seconds;
        const period_text text = parse_period(value, &seconds);
        if (text == PERIOD_BAD)
            return -EFAULT;
        if (text == PERIOD_GOOD)
            WRITE_ONCE(*period, seconds ? seconds : 1);
        timer_step(static_cast<cycle_index>(index - PARAM_EXIST_PERIOD), TIMER_REARM_IF_PENDING);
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
    case PARAM_SHUT_MASK:
        /* the shut mask is the word after the detect mask (state.hpp) */
        apply_mask(current_layout().detect_mask + (index - PARAM_DETECT_MASK), value);
        break;
    }

    set_text(row->paraValue, PARAM_VALUE_LEN, value);
    return 0;
}
