// Shutdowns from the receive path, reopenings from the recovery cycle and by
// hand, and auto-negotiation restarts racing on several threads: afterwards
// no update is lost and every PHY's power state follows its port's bit.
#include "gateway_fixture.hpp"

#include "detector/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

class ProtectionConcurrencyTest : public GatewayTest {
  protected:
    sim::Config config() const override { return {.ports = 4}; }
};

TEST_F(ProtectionConcurrencyTest, PortBitsAndPhyPowerStayConsistent) {
    constexpr int kIterations = 3000;
    std::atomic<bool> go{false};
    auto wait_go = [&] {
        while (!go.load())
            std::this_thread::yield();
    };

    std::vector<std::thread> threads;
    threads.emplace_back([&] { // receive path: returning probes between random ports
        wait_go();
        std::mt19937 rng(1);
        for (int i = 0; i < kIterations; i++) {
            const int source = 1 + int(rng() % 4);
            const int ingress = 1 + int(rng() % 4);
            struct sk_buff *skb = host_kernel::make_skb(
                sim::probe_frame(sim::kDefaultStationMac, u8(1u << (source - 1))));
            host_kernel::set_cb_word(skb, sim::ingress_marker(ingress));
            if (check_rcv(skb) == 0)
                kfree_skb(skb);
        }
    });
    threads.emplace_back([&] { // recovery cycles
        wait_go();
        for (int i = 0; i < kIterations / 10; i++)
            send_cancel_detect_packet(0);
    });
    threads.emplace_back([&] { // auto-negotiation restarts
        wait_go();
        for (int i = 0; i < kIterations; i++)
            restart_AN_ephy(u32(gw().phy_of(1 + i % 4)));
    });
    threads.emplace_back([&] { // ports closed and opened by hand
        wait_go();
        std::mt19937 rng(2);
        for (int i = 0; i < kIterations; i++) {
            const u8 port = u8(1 + rng() % 4);
            if (rng() & 1)
                close_lan_port(port);
            else
                open_lan_port(port);
        }
    });
    go.store(true);
    for (auto &t : threads)
        t.join();

    for (int p = 1; p <= 8; p++) {
        const bool bit = det.lan_port_stats & (1u << (p - 1));
        EXPECT_EQ(det.port_status[p - 1], bit ? '1' : '0') << "port " << p;
        if (p <= 4) {
            EXPECT_EQ(gw().switch_chip().powered_down(gw().phy_of(p)), bit) << "port " << p;
        }
    }
    // A port left shut always has its recovery ahead of it.
    if (det.lan_port_stats) {
        EXPECT_TRUE(timer_pending(&det.loop_cancel_timer));
    }
}

// Operator edition: a port closed by hand and put to sleep stays shut while
// recovery cycles run on another thread. Each round wakes port 2 and opens
// it, then closes it and puts it to sleep; right after that write the port
// must be shut, whatever the recovery cycle was doing meanwhile.
class HandCloseRaceTest : public GatewayTest {
  protected:
    sim::Config config() const override { return {.ports = 4, .operator_edition = true}; }
};

TEST_F(HandCloseRaceTest, RecoveryCycleNeverReopensAPortPutToSleep) {
    constexpr int kRounds = 60000;
    std::atomic<bool> done{false};
    std::thread recovery([&] {
        while (!done.load())
            send_cancel_detect_packet(0);
    });
    int reopened_at = 0;
    for (int round = 1; round <= kRounds && reopened_at == 0; round++) {
        gw().write("kelvra/operate_lanport", "2  1");
        gw().write("kelvra/operate_lanport", "2  0");
        if (!(READ_ONCE(det.lan_port_stats) & port_bit(2)))
            reopened_at = round;
    }
    done.store(true);
    recovery.join();
    EXPECT_EQ(reopened_at, 0) << "port 2 open while asleep after round " << reopened_at;
    EXPECT_EQ(det.sleep_lanport_st[1], 0);
    EXPECT_TRUE(gw().switch_chip().powered_down(gw().phy_of(2)));
}

} // namespace
