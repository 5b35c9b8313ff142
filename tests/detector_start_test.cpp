// Start and stop of the module: port count, masks, station MAC from the boot
// flash, hardware profile, and the order of the start and stop sequences.
#include "gateway_fixture.hpp"

#include "detector/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace {

// A timer that is not in the pending list gives nullopt, so one call serves both to show that a
// timer is armed and to read its expiry, handler and data.
std::optional<host_kernel::PendingTimer> pending(const struct timer_list *t) {
    for (const auto &p : host_kernel::pending_timers())
        if (p.timer == t)
            return p;
    return std::nullopt;
}

// ---- port count and masks ------------------------------------------------------

struct PortCountRow {
    // Becomes the test's name suffix, so it must be unique in the suite and hold just letters,
    // digits and underscores.
    const char *name;
    sim::Config config;
    s32 itf_num;
    u32 mask, shut_mask;             // default-layout masks after start
    u32 mask_8port, shut_mask_8port; // eight-port masks after start
};
class PortCountTest : public GatewayTestWithParam<PortCountRow> {
  protected:
    // The fixture takes its board from here, so the module has already started on the row's ports
    // when the test body runs.
    sim::Config config() const override { return GetParam().config; }
};

// The default-layout masks follow the count and not the positions: "holes" has entries 0, 2, 4 and
// 5 present and still expects 0x0F, the low four bits, where one bit per present index would give
// 0x35.
TEST_P(PortCountTest, CountsPortsAndSetsMasks) {
    const PortCountRow &row = GetParam();
    EXPECT_EQ(det.itf_num, row.itf_num);
    EXPECT_EQ(det.detect_port_mask, row.mask);
    EXPECT_EQ(det.auto_shut_mask, row.shut_mask);
    EXPECT_EQ(det.detect_port_mask_8port, row.mask_8port);
    EXPECT_EQ(det.auto_shut_mask_8port, row.shut_mask_8port);
}

using Map = std::array<s8, 6>;
INSTANTIATE_TEST_SUITE_P(
    Layouts, PortCountTest,
    ::testing::Values(
        PortCountRow{"four_ports", {.ports = 4}, 4, 0x0F, 0x0F, 0xFF, 0xFF},
        PortCountRow{"six_ports", {.ports = 6}, 6, 0x3F, 0x3F, 0xFF, 0xFF},
        PortCountRow{"all_absent", {.port_map = Map{-1, -1, -1, -1, -1, -1}}, 0, 0, 0, 0xFF, 0xFF},
        // Absent entries anywhere in the map are skipped, the others counted.
        PortCountRow{"holes", {.port_map = Map{0, -1, 2, -1, 4, 5}}, 4, 0x0F, 0x0F, 0xFF, 0xFF},
        // The eight-port layout ignores the map and keeps the default masks.
        PortCountRow{"eight_port",
                     {.eight_port = true, .port_map = Map{0, -1, -1, -1, -1, -1}},
                     8,
                     0x1F,
                     0x1F,
                     0xFF,
                     0xFF}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- station MAC ---------------------------------------------------------------------

struct MacRow {
    const char *name;
    sim::FlashType flash;
    std::array<u8, 6> expected;
    // Tells which reader must have served the reads. The row without a reader returns before this
    // is looked at.
    bool spi_reads;
};
class StationMacTest : public GatewayTestWithParam<MacRow> {
  protected:
    // The same MAC is stored for each flash type, so the 0xFF bytes expected without a reader
    // can't come from the flash contents.
    sim::Config config() const override {
        return {.flash = GetParam().flash, .station_mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
    }
};

TEST_P(StationMacTest, ReadsTheMacThroughTheFlashReader) {
    const MacRow &row = GetParam();
    EXPECT_TRUE(std::equal(row.expected.begin(), row.expected.end(), det.check_smac));
    const auto reads = gw().soc().flash_reads();
    // Without a reader the address stays at six 0xFF bytes and the read log must be empty, so
    // there is nothing left to index below.
    if (row.expected[0] == 0xFF && row.flash == sim::FlashType::None) {
        EXPECT_TRUE(reads.empty()) << "no reader to call";
        return;
    }
    // Fatal on purpose, because the loop indexes six entries.
    ASSERT_EQ(reads.size(), 6u);
    for (u32 i = 0; i < 6; i++) {
        // One read per byte at rising addresses: the last one, i = 5, is at offset 0xFF4D from the
        // flash base.
        EXPECT_EQ(reads[i].addr, sim::kFlashBase + 0xFF48 + i);
        EXPECT_EQ(reads[i].mode, 0);
        // Comparing two booleans checks both directions: the serial row must use the SPI reader
        // and the NAND row must not.
        EXPECT_EQ(reads[i].reader == sim::FlashRead::Reader::Spi, row.spi_reads);
    }
}
INSTANTIATE_TEST_SUITE_P(
    Flash, StationMacTest,
    ::testing::Values(
        MacRow{"serial", sim::FlashType::Spi, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, true},
        MacRow{"nand", sim::FlashType::Nand, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, false},
        MacRow{
            "no_nand_reader", sim::FlashType::None, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Serial flash takes both straps: register A's bit clear and register B's bit
// set. With A saying serial but B's bit clear the MAC comes through the NAND
// reader (a NAND gateway, its straps set so).
class FlashStrapTest : public GatewayTest {
  protected:
    sim::Config config() const override { return {.flash = sim::FlashType::Nand}; }
};
TEST_F(FlashStrapTest, SecondStrapBitClearMeansNand) {
    sim::Soc &soc = gw().soc();
    soc.poke(SOC_REG_FLASH_A, soc.peek(SOC_REG_FLASH_A) & ~FLASH_A_NOT_SPI);
    soc.poke(SOC_REG_FLASH_B, soc.peek(SOC_REG_FLASH_B) & ~FLASH_B_SPI);
    soc.clear_flash_reads();
    read_station_mac();
    const auto reads = soc.flash_reads();
    EXPECT_EQ(reads.size(), 6u);
    for (const auto &r : reads)
        EXPECT_EQ(r.reader, sim::FlashRead::Reader::Nand) << "address " << r.addr;
}

// ---- hardware profile ------------------------------------------------------------------

struct ProfileRow {
    const char *name;
    u32 bonding, chip, strap;
    hw_profile expected;
};
class HardwareProfileTest : public GatewayTestWithParam<ProfileRow> {};

// The straps are poked in the test body, after start, so the answer has to come from the registers
// as they stand at the call.
TEST_P(HardwareProfileTest, ProfileFromStrapRegisters) {
    const ProfileRow &row = GetParam();
    gw().soc().poke(sim::kRegBonding, row.bonding);
    gw().soc().poke(sim::kRegChip, row.chip);
    gw().soc().poke(sim::kRegStrap, row.strap);
    EXPECT_EQ(hw_profile_query(), row.expected);
}

constexpr u32 kFamily5 = 0x00050000;
constexpr u32 kBank1 = 1u << 3;
INSTANTIATE_TEST_SUITE_P(
    Registers, HardwareProfileTest,
    ::testing::Values(
        ProfileRow{"single_bank1", 2, kFamily5, kBank1 | (1u << 6), HW_PROFILE_SINGLE_PORT},
        ProfileRow{"single_bank0", 2, kFamily5, 1u << 2, HW_PROFILE_SINGLE_PORT},
        // Bank 0 reads strap B from bit 2: bit 6 alone does not count there.
        ProfileRow{"bank0_ignores_bit6", 2, kFamily5, 1u << 6, HW_PROFILE_TAGGED_INGRESS},
        // And bank 1 reads them from bits 6 and 5 only.
        ProfileRow{"bank1_ignores_bit2", 2, kFamily5, kBank1 | (1u << 2),
                   HW_PROFILE_TAGGED_INGRESS},
        ProfileRow{"bank1_ignores_bit1", 3, kFamily5, kBank1 | (1u << 1), HW_PROFILE_STANDARD},
        ProfileRow{"tagged_b_clear", 2, kFamily5, kBank1, HW_PROFILE_TAGGED_INGRESS},
        ProfileRow{"tagged_bonding3_a_bank1", 3, kFamily5, kBank1 | (1u << 5),
                   HW_PROFILE_TAGGED_INGRESS},
        ProfileRow{"tagged_bonding3_a_bank0", 3, kFamily5, 1u << 1, HW_PROFILE_TAGGED_INGRESS},
        ProfileRow{"bonding3_a_clear", 3, kFamily5, kBank1 | (1u << 6), HW_PROFILE_STANDARD},
        ProfileRow{"bonding0", 0, kFamily5, kBank1 | (1u << 6), HW_PROFILE_STANDARD},
        ProfileRow{"bonding1", 1, kFamily5, kBank1 | (1u << 5), HW_PROFILE_STANDARD},
        ProfileRow{"other_family", 2, 0x00070000, kBank1 | (1u << 6), HW_PROFILE_STANDARD},
        // Only bits 1..0 of the bonding word and bits 31..16 of the chip word count.
        ProfileRow{"field_masks", 0xFFFFFFF6, 0x0005FFFF, kBank1 | (1u << 6),
                   HW_PROFILE_SINGLE_PORT}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- start and stop ----------------------------------------------------------------------

class StartStopTest : public GatewayTest {};

TEST_F(StartStopTest, StartPreparesTimersHookFilesAndDefaults) {
    // The clock has not moved since start, so the expiries below can be given relative to this
    // value.
    const u32 t0 = gw().now();
    EXPECT_EQ(check_rcv_hook, &check_rcv);

    const auto probe = pending(&det.loop_detect_timer);
    // Must be fatal, since the optional is dereferenced right after.
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->expires, t0 + 100);
    EXPECT_EQ(probe->fn, &send_detect_packet);
    EXPECT_EQ(probe->data, 0u);

    // The recovery timer is ready with a 300-second expiry but not started.
    EXPECT_FALSE(pending(&det.loop_cancel_timer));
    EXPECT_TRUE(host_kernel::timer_is_initialised(&det.loop_cancel_timer));
    // At 100 ticks a second, 300 seconds are 30000 ticks. The expiry is stored while the timer
    // stays idle, so whoever arms it has to do so separately.
    EXPECT_EQ(timer_expires(&det.loop_cancel_timer), t0 + 30000);
    // Start leaves this timer without initialisation, which the stop sequence has to take into
    // account.
    EXPECT_FALSE(host_kernel::timer_is_initialised(&det.restart_AN_ephy_timer));

    EXPECT_EQ(std::string(det.port_status), "00000000");
    EXPECT_EQ(det.LoopbackEnable, 1u);
    EXPECT_EQ(det.LoopExistPeriod, 5u);
    EXPECT_EQ(det.LoopCancelPeriod, 300u);
    EXPECT_EQ(det.EthernetType, 0xFFFA);
    EXPECT_EQ(det.vlan_entry_len, 0) << "the default text is not parsed at start";
    EXPECT_EQ(gw().init_result(), 0);
}

TEST_F(StartStopTest, StopLeavesNoTimerNoHookNoFile) {
    // Running for 20 seconds takes the probe timer well past its first expiry at one second, so
    // stop is tested on a module that has been working and not on a fresh one.
    gw().run(20 * HZ);
    gw().unload();
    EXPECT_EQ(check_rcv_hook, nullptr);
    EXPECT_TRUE(host_kernel::pending_timers().empty());
    EXPECT_TRUE(host_kernel::proc_paths().empty());
    // The restart timer was never used, so it was never touched either.
    EXPECT_FALSE(host_kernel::timer_is_initialised(&det.restart_AN_ephy_timer));
    // A clean count shows that stop neither deleted an uninitialised timer nor removed a proc
    // entry that was not there.
    EXPECT_EQ(host_kernel::misuse_counts(), host_kernel::MisuseCounts{});
}

TEST_F(StartStopTest, NoProbeLeavesAfterStop) {
    gw().unload();
    // Frames sent before or during unload don't matter here, so the log is emptied after the
    // unload and before the clock runs on.
    gw().clear_sent();
    gw().run(60 * HZ);
    EXPECT_TRUE(gw().sent().empty());
}

} // namespace
