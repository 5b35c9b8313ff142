// Every entry path of the module at once on one gateway: returning probes on
// the receive path, probe cycles, recovery cycles, auto-negotiation restarts,
// control-file writes and reads, and the clock firing the real timers, each
// on its own thread for a bounded number of iterations over a looped LAN.
// Once all of it has stopped, the port words, the PHYs and the recovery timer
// must agree. Built and run in every configuration; under ThreadSanitizer it
// is the race detector's workload.
#include "gateway_fixture.hpp"
#include "named_row.hpp"

#include "detector/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using ldtest::PrintTo;

struct StressCase {
    const char *name;
    sim::Config config;
    int iterations;
};

class ConcurrencyStress : public GatewayTestWithParam<StressCase> {
  protected:
    sim::Config config() const override { return GetParam().config; }

    // Two loops that keep the receive path busy once probes flow: a cable
    // between ports 2 and 3, and port 1 on a hub with a looped device.
    void wire_loops() {
        sim::Lan &lan = gw().lan();
        lan.cable(sim::Attach::port(2), sim::Attach::port(3));
        const sim::ElementId hub = lan.hub();
        lan.cable(sim::Attach::port(1), sim::Attach::hub(hub));
        lan.loop_device(sim::Attach::hub(hub));
    }
};

// Sleep state of port p in the layout; a port without one is awake.
bool awake(const sim::Config &config, int p) {
    if (!config.operator_edition)
        return true;
    if (config.eight_port)
        return det.sleep_lanport_st_8port[p - 1] != 0;
    return p > DEFAULT_LAYOUT_FLAGS || det.sleep_lanport_st[p - 1] != 0;
}

// What the control-file writer cycles through: short periods so the real
// timers fire often, VLAN lists, masks, acceptance flags, detection off and
// on, and (operator edition) ports closed and opened by hand.
std::vector<std::pair<const char *, std::string>> control_writes(bool operator_edition) {
    std::vector<std::pair<const char *, std::string>> w = {
        {"kelvra/loop_detect", "1  1"},           {"kelvra/loop_detect", "2  1"},
        {"kelvra/loop_detect", "3  100/200,300"}, {"kelvra/loop_detect", "5  0xF"},
        {"kelvra/loop_detect", "6  0xE"},         {"kelvra/loop_lanstatus", "1  0"},
        {"kelvra/loop_detect", "0  No"},          {"kelvra/loop_detect", "1  2"},
        {"kelvra/loop_detect", "0  Yes"},         {"kelvra/loop_detect", "3  untagged"},
        {"kelvra/loop_detect", "6  0xFF"},        {"kelvra/loop_lanstatus", "1  1"},
        {"kelvra/loop_detect", "2  2"},           {"kelvra/loop_detect", "3  7"},
    };
    if (operator_edition) {
        w.push_back({"kelvra/operate_lanport", "2  0"});
        w.push_back({"kelvra/operate_lanport", "0  1"});
        w.push_back({"kelvra/operate_lanport", "4  0"});
        w.push_back({"kelvra/operate_lanport", "4  1"});
    }
    return w;
}

TEST_P(ConcurrencyStress, EntryPathsOnSeparateThreadsLeaveConsistentPorts) {
    const StressCase &c = GetParam();
    const int ports = gw().port_count();
    wire_loops();

    std::atomic<int> ready{0};
    constexpr int kThreads = 7;
    auto start_together = [&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads)
            std::this_thread::yield();
    };
    std::atomic<bool> bad_write{false};
    std::atomic<bool> bad_read{false};
    std::atomic<unsigned> taken_here{0}; /* returning probes the receive thread saw consumed */
    std::vector<std::thread> threads;

    threads.emplace_back([&] { // receive path: returning probes, foreign frames, noise
        start_together();
        std::mt19937 rng(11);
        for (int i = 0; i < c.iterations; i++) {
            const int source = 1 + static_cast<int>(rng() % static_cast<unsigned>(ports));
            const int ingress = 1 + static_cast<int>(rng() % static_cast<unsigned>(ports));
            sim::Bytes frame =
                i % 5 == 4 ? sim::broadcast_frame({0x02, 0, 0, 0, 0, 0x42})
                           : sim::probe_frame(sim::kDefaultStationMac, u8(1u << (source - 1)));
            struct sk_buff *skb = host_kernel::make_skb(frame);
            host_kernel::set_cb_word(skb, sim::ingress_marker(ingress));
            if (check_rcv_hook(skb) == 0)
                kfree_skb(skb);
            else
                taken_here.fetch_add(1, std::memory_order_relaxed);
        }
    });
    threads.emplace_back([&] { // probe cycles; what they send is delivered here
        start_together();
        for (int i = 0; i < c.iterations / 20; i++) {
            send_detect_packet(0);
            gw().lan().drain();
        }
    });
    threads.emplace_back([&] { // recovery cycles
        start_together();
        for (int i = 0; i < c.iterations / 20; i++) {
            send_cancel_detect_packet(0);
            gw().lan().drain();
        }
    });
    threads.emplace_back([&] { // auto-negotiation restarts
        start_together();
        for (int i = 0; i < c.iterations; i++)
            restart_AN_ephy(static_cast<u32>(gw().phy_of(1 + i % ports)));
    });
    threads.emplace_back([&] { // control-file writes
        start_together();
        const auto writes = control_writes(c.config.operator_edition);
        for (int i = 0; i < c.iterations / 4; i++) {
            const auto &[path, text] = writes[static_cast<std::size_t>(i) % writes.size()];
            if (host_kernel::write_proc_file(path, text) != static_cast<int>(text.size() + 1))
                bad_write = true;
        }
    });
    threads.emplace_back([&] { // control-file reads: one text at a time, whole
        start_together();
        const std::size_t types = c.config.eight_port ? 8 : 4;
        for (int i = 0; i < c.iterations / 4; i++) {
            const std::string status = gw().cat("kelvra/loop_detect_status");
            const std::string loops = gw().cat("kelvra/loop_detect_status2");
            if (status.size() != 9 || status.find_first_not_of("01") != 8 ||
                loops.size() != types + 1 || loops.find_first_not_of("012") != types)
                bad_read = true;
            if (gw().cat("kelvra/loop_lanstatus").empty())
                bad_read = true;
        }
    });
    threads.emplace_back([&] { // the clock: the real probe, recovery and restart timers fire
        start_together();
        for (int i = 0; i < c.iterations / 10; i++)
            gw().run(7);
    });
    ASSERT_EQ(threads.size(), static_cast<std::size_t>(kThreads));
    for (std::thread &t : threads)
        t.join();
    gw().lan().drain();

    EXPECT_FALSE(bad_write) << "a well-formed control-file write was not taken whole";
    EXPECT_FALSE(bad_read) << "a status file read back malformed";

    const u8 stats = det.lan_port_stats;
    for (int p = 1; p <= MAX_LAN_PORTS; p++) {
        const bool shut = stats & port_bit(static_cast<u32>(p));
        EXPECT_EQ(det.port_status[p - 1], shut ? '1' : '0')
            << "port " << p << ", lan_port_stats 0x" << std::hex << int(stats);
        if (p <= ports) {
            EXPECT_EQ(gw().switch_chip().powered_down(gw().phy_of(p)), shut)
                << "port " << p << ": its PHY's power does not follow its bit";
        }
        if (shut && awake(c.config, p)) {
            EXPECT_TRUE(timer_pending(&det.loop_cancel_timer))
                << "port " << p << " is shut with no recovery pending";
        }
    }
    // The run did what it is for: ports were shut and reopened, restarts ran.
    EXPECT_GT(gw().switch_chip().shutdown_notices(), 0u);
    // Returning probes were taken: through the LAN (the driver's count) or handed
    // to the hook directly. Which of the two sees them depends on how the
    // threads interleave (a write may switch detection off while the cycles
    // drain), so neither alone is a fair check on a loaded machine.
    EXPECT_GT(gw().driver().consumed + taken_here.load(), 0u);
    EXPECT_GT(gw().switch_chip().phy_stats(gw().phy_of(1)).an_restarts, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ConcurrencyStress,
    ::testing::Values(
        StressCase{"FourPortsOperatorEdition", {.ports = 4, .operator_edition = true}, 8000},
        StressCase{"EightPortsReversed", {.eight_port = true, .port_reverse = true}, 4000}),
    [](const ::testing::TestParamInfo<StressCase> &info) { return std::string(info.param.name); });

// The parameter listing read by one process while another writes
// parameters: the text one handler call prints (what a reader's first read()
// gets) is the header and the seven rows, each with its name and a value text
// that is whole (no blank, terminated), whatever mix of old and new bytes it
// shows. A second read() of a changing text continues at the old length in
// the new one; that is the classic read protocol, so only the first counts.
class ParameterListingStress : public GatewayTest {};

// What is wrong with one listing, or "" when it has its shape.
std::string listing_problem(const std::string &text) {
    static const char *const kNames[PARAM_COUNT] = {
        "Enable",       "LoopExistPeriod",         "LoopCancelPeriod",  "VlanTag",
        "EthernetType", "LOOP_DETECT_EANBLE_PORT", "LOOP_AUTO_SHUT_LAN"};
    const std::string header = "index paraName paraValue\n";
    if (text.compare(0, header.size(), header) != 0)
        return "no header";
    std::size_t at = header.size();
    for (int row = 0; row < PARAM_COUNT; row++) {
        const std::string head = std::to_string(row) + "  " + kNames[row] + "=";
        const std::size_t end = text.find('\n', at);
        if (text.compare(at, head.size(), head) != 0 || end == std::string::npos)
            return "row " + std::to_string(row) + " lost its name";
        const std::string value = text.substr(at + head.size(), end - at - head.size());
        if (value.size() > PARAM_VALUE_LEN - 1 || value.find_first_of(" \t") != std::string::npos)
            return "row " + std::to_string(row) + " value is not one text";
        at = end + 1;
    }
    return at == text.size() ? "" : "text after the last row";
}

TEST_F(ParameterListingStress, ListingStaysWellFormedWhileWritten) {
    const std::vector<std::string> writes = {"3  100/200,300", "1  17",      "3  7",
                                             "4  0x88B5",      "2  1234567", "3  untagged",
                                             "4  0xFFFA",      "1  5",       "2  300"};
    constexpr int kRounds = 3000;

    std::atomic<bool> go{false};
    std::string bad;
    std::thread writer([&] {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < kRounds; i++)
            host_kernel::write_proc_file("kelvra/loop_detect",
                                         writes[static_cast<std::size_t>(i) % writes.size()]);
    });
    std::thread reader([&] {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < kRounds && bad.empty(); i++) {
            const host_kernel::ProcRead r = host_kernel::read_proc_file("kelvra/loop_detect");
            if (!r.ok() || r.calls.empty() || !r.calls[0].eof || r.calls[0].result < 0) {
                bad = "the listing did not come in one handler call";
                break;
            }
            const std::string first = r.text.substr(0, static_cast<std::size_t>(r.calls[0].result));
            if (const std::string problem = listing_problem(first); !problem.empty())
                bad = problem + " in:\n" + first;
        }
    });
    go.store(true);
    writer.join();
    reader.join();
    EXPECT_EQ(bad, "") << "a listing read while parameters were written is malformed";
}

} // namespace
