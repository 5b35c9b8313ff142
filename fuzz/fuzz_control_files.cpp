/* fuzz_control_files.cpp - writes of any length and content into each control
 * file of a loaded simulated gateway, some with a failing user copy.
 *
 * Input:
 *   byte 0   SoC straps, byte 1 layout/edition/ports (fuzz_gateway.hpp)
 *   then writes: an op byte (bits 0..2 the file: 0 loop_detect,
 *   1 loop_lanstatus, 2 operate_lanport, 3 loop_detect_status,
 *   4 loop_detect_status2, 5..7 loop_detect, loop_lanstatus, operate_lanport
 *   again; bit 3 the user copy fails; bits 4..7 the piece size the files
 *   are read back in after it, fuzzcheck::read_piece_size), a length (16
 *   bits, little-endian, mod 2048, so past the handlers' 1023 bytes), the
 *   text (fewer at the end)
 *
 * After every write: the result is the one the rules give (byte count, full
 * count for an unparsable line with a usage line in the log, -14 for a
 * rejected value or a failed copy); a rejected or repeated write changed
 * nothing at all; an accepted one did what it says; every file reads back
 * well formed and port_status mirrors lan_port_stats. */
#include "fuzz_gateway.hpp"

#include "host_kernel/host_kernel.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

using fuzzcheck::ControlFile;

namespace {

// The mask keeps the index inside the eight slots. The first three files fill two slots each and
// the two status files one each, so op 0x0E picks slot 6, LoopLanstatus, and its bit 3 also makes
// the user copy fail.
ControlFile file_of(std::uint8_t op) {
    static constexpr ControlFile files[8] = {
        ControlFile::LoopDetect,    ControlFile::LoopLanstatus,  ControlFile::OperateLanport,
        ControlFile::Status,        ControlFile::Status2,        ControlFile::LoopDetect,
        ControlFile::LoopLanstatus, ControlFile::OperateLanport,
    };
    return files[op & 7];
}

/* simple_strtoul(text, 16) as the kernel reads it: an optional 0x, hex
 * digits up to the first other character, cut to 32 bits. */
u32 kernel_hex(const char *text) {
    // Reading text[1] stays inside the string even for a one-character text, because text[0] is
    // already known to be '0' and not the terminator.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    u32 v = 0;
    for (; *text; text++) {
        const char c = *text;
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0)
            break;
        // Unsigned arithmetic drops the high digits when a text has more than eight of them:
        // "100000001" comes out as 1. A text without a leading hex digit comes out as 0.
        v = v * 16 + static_cast<u32>(d);
    }
    return v;
}

/* The VLAN entries a tag text gives: "," between entries, "/" between the
 * two values, "untaged" or leading decimal digits (none: 0); twenty kept
 * (the entries after them change nothing). */
struct Tags {
    std::array<vlan_entry, VLAN_ENTRIES_MAX> entry{};
    std::size_t count = 0;
};
Tags reference_tags(std::string_view text) {
    auto value = [](std::string_view v) -> u32 {
        if (v == "untaged")
            return 0;
        u32 n = 0;
        for (char c : v) {
            if (c < '0' || c > '9')
                break;
            n = n * 10 + static_cast<u32>(c - '0');
        }
        return n;
    };
    Tags out;
    while (out.count < VLAN_ENTRIES_MAX) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = text.substr(0, comma);
        const std::size_t slash = entry.find('/');
        vlan_entry &e = out.entry[out.count++];
        e.first = value(entry.substr(0, slash));
        if (slash != std::string_view::npos) {
            const std::string_view rest = entry.substr(slash + 1);
            e.second = value(rest.substr(0, rest.find('/')));
        }
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

u32 all_ports_mask() {
    // The test keeps a zero or negative count out of the shift, and the count has to stay below 32
    // for the shift to be defined. Four interfaces give 0xF.
    const s32 n = det.itf_num;
    return n <= 0 ? 0 : (1u << n) - 1;
}

/* An accepted write did what its file says. `reading` is what the
 * reference read from the text to expect the write's result (the scan a
 * handler makes of it); `before` is the detector's state before the write. */
void check_effect(ControlFile f, const fuzzcheck::WriteReading &reading,
                  const detector_state &before) {
    FUZZ_CHECK(reading.scanned, "an accepted write to %s whose text was not read",
               fuzzcheck::control_path(f));
    const bool eight = ZORSUPPORT_MULTI_SWITCH_EXT_VAL != 0;

    switch (f) {
    case ControlFile::LoopDetect: {
        const int index = reading.first;
        const char *value = reading.word;
        FUZZ_CHECK(std::strcmp(det.param_table[index].paraValue, value) == 0,
                   "row %d reads \"%s\" after writing \"%s\"", index,
                   det.param_table[index].paraValue, value);
        switch (index) {
        case 1:
        case 2: {
            int number = 0;
            const bool parsed = host_kernel_sscanf(value, "%d", &number) == 1;
            const u32 period = index == 1 ? det.LoopExistPeriod : det.LoopCancelPeriod;
            const u32 was = index == 1 ? before.LoopExistPeriod : before.LoopCancelPeriod;
            const u32 expect = parsed ? (number == 0 ? 1u : static_cast<u32>(number)) : was;
            FUZZ_CHECK(period == expect, "period row %d is %u after \"%s\", expected %u", index,
                       period, value, expect);
            /* A pending timer of that period now expires one full period ahead. */
            const struct timer_list *timer =
                index == 1 ? &det.loop_detect_timer : &det.loop_cancel_timer;
            for (const host_kernel::PendingTimer &t : host_kernel::pending_timers())
                if (t.timer == timer)
                    FUZZ_CHECK(
                        t.fires_at == host_kernel::now_ticks() + u64{period} * HZ,
                        "period row %d = %u s: its timer fires %llu ticks ahead", index, period,
                        static_cast<unsigned long long>(t.fires_at - host_kernel::now_ticks()));
            break;
        }
        case 3: {
            const Tags want = reference_tags(value);
            FUZZ_CHECK(det.vlan_entry_len == static_cast<s32>(want.count),
                       "VlanTag \"%s\" gave %d entries, expected %zu", value, det.vlan_entry_len,
                       want.count);
            for (std::size_t i = 0; i < want.count; i++)
                FUZZ_CHECK(det.vlan_entries[i].first == want.entry[i].first &&
                               det.vlan_entries[i].second == want.entry[i].second,
                           "VlanTag \"%s\" entry %zu is %u/%u, expected %u/%u", value, i,
                           det.vlan_entries[i].first, det.vlan_entries[i].second,
                           want.entry[i].first, want.entry[i].second);
            break;
        }
        case 4: {
            const u16 low = static_cast<u16>(kernel_hex(value) & 0xFFFF);
            const u16 expect = low ? low : 0xFFFA;
            FUZZ_CHECK(det.EthernetType == expect,
                       "EthernetType \"%s\" gave 0x%04x, expected 0x%04x", value, det.EthernetType,
                       expect);
            break;
        }
        case 5:
        case 6: {
            const u32 *mask = index == 5
                                  ? (eight ? &det.detect_port_mask_8port : &det.detect_port_mask)
                                  : (eight ? &det.auto_shut_mask_8port : &det.auto_shut_mask);
            const u32 *was =
                index == 5 ? (eight ? &before.detect_port_mask_8port : &before.detect_port_mask)
                           : (eight ? &before.auto_shut_mask_8port : &before.auto_shut_mask);
            u32 expect = *was;
            unsigned hex = 0;
            if (host_kernel_sscanf(value, "%x", &hex) == 1)
                expect = hex;
            expect &= all_ports_mask();
            FUZZ_CHECK(*mask == expect, "mask row %d is 0x%x after \"%s\", expected 0x%x", index,
                       *mask, value, expect);
            break;
        }
        default:
            break;
        }
        break;
    }
    case ControlFile::LoopLanstatus: {
        const int n = reading.first, v = reading.number;
        const s32 now = eight ? det.lan_port_status_8port[n] : det.lan_port_status[n];
        FUZZ_CHECK(now == v, "acceptance flag %d is %d after writing %d", n, now, v);
        break;
    }
    case ControlFile::OperateLanport: {
        const int p = reading.first, v = reading.number;
        const int highest = eight ? 8 : 4;
        const int first = p == 0 ? 1 : p, last = p == 0 ? highest : p;
        for (int q = first; q <= last; q++) {
            const bool shut = (det.lan_port_stats >> (q - 1)) & 1;
            FUZZ_CHECK(shut == (v == 0), "port %d is %s after operate \"%d  %d\"", q,
                       shut ? "shut" : "open", p, v);
            const u8 sleep =
                eight ? det.sleep_lanport_st_8port[q - 1] : det.sleep_lanport_st[q - 1];
            FUZZ_CHECK(sleep == v, "port %d sleep state %u after operate value %d", q, sleep, v);
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzzgw::purge_between_inputs();
    fuzzgw::Reader in({data, size});
    const fuzzgw::Setup setup = fuzzgw::decode_setup(in);
    fuzzgw::boot(setup);
    fuzzcheck::check_port_invariants(true);
    fuzzgw::check_phys_follow_bits();
    fuzzcheck::check_read_shapes();
    /* The detector's state as the checks last saw it: det before every write.
     * Taken after the set-up and after each write that may change something;
     * a write that must change nothing is proven (compared byte for byte) to
     * leave det as it was. One copy for every input. */
    static_assert(std::is_trivially_copyable_v<detector_state>);
    static detector_state det_before;
    fuzzcheck::save_state(&det_before);

    while (!in.empty()) {
        const std::uint8_t op = in.u8();
        const ControlFile f = file_of(op);
        const bool copy_fails = op & 0x08;
        const std::size_t len = in.u16() % 2048;
        const auto raw = in.bytes(len);
        const std::span<const char> bytes(reinterpret_cast<const char *>(raw.data()), raw.size());

        const fuzzcheck::HandlerText text(bytes);
        fuzzcheck::WriteReading reading;
        const fuzzcheck::WriteExpectation want =
            fuzzcheck::expected_write(f, bytes, text, copy_fails, reading);
        const std::uint64_t requests_before = fuzzgw::switch_request_count();
        /* Timers are compared only after a write that must change nothing. */
        const std::size_t timers_before =
            want.changes_nothing ? host_kernel::pending_timer_count() : 0;
        host_kernel::clear_printk();

        const int result = fuzzgw::write_raw(f, bytes, copy_fails);

        if (fuzzgw::tracing())
            fuzzgw::trace("write %zu bytes \"%.60s\"%s to %s: %d (expected %d)", bytes.size(),
                          text.c_str(), copy_fails ? " (copy fails)" : "",
                          fuzzcheck::control_path(f), result, want.result);
        FUZZ_CHECK(result == want.result,
                   "%s: writing %zu bytes (\"%.80s\")%s to %s returned %d, expected %d",
                   fuzzgw::setup_text(setup).c_str(), bytes.size(), text.c_str(),
                   copy_fails ? " with a failing copy" : "", fuzzcheck::control_path(f), result,
                   want.result);
        if (want.changes_nothing) {
            FUZZ_CHECK(fuzzcheck::state_is(&det_before),
                       "writing \"%.80s\" to %s (result %d) changed the detector's state",
                       text.c_str(), fuzzcheck::control_path(f), result);
            FUZZ_CHECK(fuzzgw::switch_request_count() == requests_before,
                       "a write that changes nothing made a switch request");
            FUZZ_CHECK(host_kernel::pending_timer_count() == timers_before,
                       "a write that changes nothing changed the pending timers");
        }
        if (want.usage) {
            /* The log was cleared before the write: its last line is the write's last. */
            FUZZ_CHECK(host_kernel::printk_last_line_starts_with("usage: "),
                       "an unparsable write to %s logged no usage line",
                       fuzzcheck::control_path(f));
        }
        const int copied = bytes.size() > 1023 ? 1023 : static_cast<int>(bytes.size());
        if (result == copied && !want.usage && !want.changes_nothing)
            check_effect(f, reading, det_before);

        /* A write that changed nothing (state, switch requests and timers
         * compared above) leaves the invariants and the files' texts as they
         * were checked after the previous write or the boot. */
        if (!want.changes_nothing) {
            fuzzcheck::check_port_invariants(true);
            /* The PHYs change only through a switch request: with none made
             * and the port bits as before, they follow the bits as checked
             * after the previous write or the boot. */
            if (fuzzgw::switch_request_count() != requests_before ||
                det.lan_port_stats != det_before.lan_port_stats)
                fuzzgw::check_phys_follow_bits();
            /* Files whose fields did not change read as checked then. */
            fuzzcheck::check_read_shapes_since(&det_before, op >> 4);
            fuzzcheck::save_state(&det_before);
        }
    }
    fuzzgw::finish();
    return 0;
}
