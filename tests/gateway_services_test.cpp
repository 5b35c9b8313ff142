// The one seam between the module's gateway calls and a host-side gateway:
// each C call reaches the attached gateway and nothing else, one gateway at a
// time, and without one the calls fail the way a missing driver would.
#include "gateway_services/services.hpp"
#include "host_kernel/skb.hpp"
#include "sim/gateway.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace {

/* A gateway that records what reached it and answers with fixed values. */
struct RecordingGateway final : gateway_services::Services {
    // Each override logs its first argument here. The tests compare whole vectors, so a call that
    // lands twice or in the wrong override shows up as well as one that is lost.
    std::vector<u32> selectors;
    std::vector<int> hook_ids;
    std::vector<u32> soc_addrs, spi_addrs, nand_addrs;

    // The callee owns the frame from here on, so it is freed before returning; the live count of 0
    // at the end of the first test depends on it.
    int transmit(u32 selector, struct sk_buff *skb) override {
        selectors.push_back(selector);
        kfree_skb(skb);
        // Each override answers with a value of its own (7, 3, 0x1234, 0x5A, 0xA5), so a call
        // routed to the wrong one shows in its result.
        return 7;
    }
    int switch_hook(int hook_id, int, void *) override {
        hook_ids.push_back(hook_id);
        return 3;
    }
    u32 soc_read(u32 addr) override {
        soc_addrs.push_back(addr);
        return 0x1234;
    }
    u8 spi_read(u32 addr, int) override {
        spi_addrs.push_back(addr);
        return 0x5A;
    }
    u8 nand_read(u32 addr, int) override {
        nand_addrs.push_back(addr);
        return 0xA5;
    }
};

class GatewayServices : public ::testing::Test {
  protected:
    void TearDown() override {
        // Runs before the fixture destroys gw. It may also run when gw was not attached, which has
        // no effect.
        gateway_services::detach(gw);
        host_kernel::reset_skbs();
    }
    sk_buff *frame() {
        static constexpr std::array<u8, 60> bytes{};
        return host_kernel::make_skb(bytes);
    }
    RecordingGateway gw;
};

TEST_F(GatewayServices, EveryCallReachesTheAttachedGateway) {
    ASSERT_TRUE(gateway_services::attach(gw));
    // Flash is set up before the reads: the NAND function pointer checked below is null again once
    // a gateway is detached.
    gateway_services::set_flash(0x1FC00000, true);

    EXPECT_EQ(macSend(0x80000000, frame()), 7);
    EXPECT_EQ(__ORVA_HOOK(23, 0, nullptr), 3);
    EXPECT_EQ(soc_read32(0xBFB000F8), 0x1234u);
    EXPECT_EQ(ReadSPIByte(0x1FC0FF48, 0), 0x5A);
    // An assertion that ends the test, because the next line calls through this pointer.
    ASSERT_NE(velnand_read_byte, nullptr);
    EXPECT_EQ(velnand_read_byte(0x1FC0FF49, 0), 0xA5);

    EXPECT_EQ(gw.selectors, std::vector<u32>{0x80000000});
    EXPECT_EQ(gw.hook_ids, std::vector<int>{23});
    EXPECT_EQ(gw.soc_addrs, std::vector<u32>{0xBFB000F8});
    // The gateway receives the full address, not an offset from the flash base 0x1FC00000.
    EXPECT_EQ(gw.spi_addrs, std::vector<u32>{0x1FC0FF48});
    EXPECT_EQ(gw.nand_addrs, std::vector<u32>{0x1FC0FF49});
    EXPECT_EQ(host_kernel::skb_live_count(), 0u);
}

TEST_F(GatewayServices, WithoutAGatewayCallsFailAndSendsFreeTheFrame) {
    ASSERT_FALSE(gateway_services::attached());
    EXPECT_EQ(macSend(0x80000000, frame()), -1);
    EXPECT_EQ(host_kernel::skb_live_count(), 0u) << "the frame is freed all the same";
    EXPECT_EQ(__ORVA_HOOK(23, 0, nullptr), -1);
    EXPECT_EQ(soc_read32(0xBFB000F8), 0u);
    EXPECT_EQ(ReadSPIByte(0x1FC0FF48, 0), 0xFF) << "erased flash";
}

TEST_F(GatewayServices, OneGatewayAtATimeAndDetachPutsTheGlobalsBack) {
    ASSERT_TRUE(gateway_services::attach(gw));
    RecordingGateway second;
    EXPECT_FALSE(gateway_services::attach(second));
    EXPECT_THROW(sim::Gateway{}, std::logic_error) << "a simulated gateway cannot join either";

    gateway_services::set_port_map(gateway_services::port_map_of(3));
    gateway_services::set_eight_port(true);
    gateway_services::set_operator_edition(true);
    gateway_services::set_port_reverse(true);
    gateway_services::set_flash(0x1FC00000, true);
    // A map for 3 ports: index 2 is the last one in use, index 3 reads -1.
    EXPECT_EQ(lan_port_map[2], 2);
    EXPECT_EQ(lan_port_map[3], -1);
    EXPECT_NE(ZORSUPPORT_MULTI_SWITCH_EXT_VAL, 0);

    gateway_services::detach(second); /* not the attached one: no effect */
    EXPECT_TRUE(gateway_services::attached());
    EXPECT_NE(g_port_reverse_kernel, 0);

    // Every global set above has to return to its unset value here, or the next gateway would
    // start with this one's settings.
    gateway_services::detach(gw);
    EXPECT_FALSE(gateway_services::attached());
    EXPECT_EQ(gateway_services::port_map(), gateway_services::port_map_of(0));
    EXPECT_EQ(ZORSUPPORT_MULTI_SWITCH_EXT_VAL, 0);
    EXPECT_EQ(ZORSUPPORT_VESKO_VAL, 0);
    EXPECT_EQ(g_port_reverse_kernel, 0);
    EXPECT_EQ(flash_base, 0u);
    EXPECT_EQ(velnand_read_byte, nullptr);
    EXPECT_EQ(check_rcv_hook, nullptr);

    // Destroyed at the end of the body, before TearDown runs.
    sim::Gateway sim_gw; /* the seam is free again */
    EXPECT_EQ(sim::Gateway::current(), &sim_gw);
}

} // namespace
