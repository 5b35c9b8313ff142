// The simulated gateway without the module: the LAN (cables, loop devices,
// hubs, hosts, dark PHYs, the hop budget), the driver's transmit and receive
// paths, the switch dispatcher and its PHY registers, the SoC registers and
// flash, and the fixture's own checks. A test hook stands in the receive slot.
#include "gateway_fixture.hpp"

#include "named_row.hpp"
#include "platform.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <ostream>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// Table rows print as their name in test listings and failures.
using ldtest::PrintTo;

using sim::Attach;
using sim::Bytes;
using sim::Point;

constexpr sim::Mac kStation = sim::kDefaultStationMac;
// Differs from the station's address, so frames from it stand for other devices on the LAN.
constexpr sim::Mac kOtherMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};

// Puts a hook in the slot the driver calls for each received frame; a null pointer empties the
// slot. The slot is a global, so it outlives a test unless TearDown clears it.
void set_hook(rcv_hook_t hook) {
    __atomic_store_n(&check_rcv_hook, hook, __ATOMIC_RELAXED);
}

/* ---- a receive hook that records what the driver hands it ---------------------- */
struct Seen {
    Bytes bytes;
    u32 cb_word;
    unsigned headroom, tailroom;
    std::optional<int> mac, net;
    u16 protocol;
    // The driver adds 0x10 to the marker for each port after the first. With the base 0x32620000,
    // a word of 0x32620020 gives 0x20 / 0x10 + 1, port 3.
    int port() const { return static_cast<int>((cb_word - sim::kIngressMarkerBase) / 0x10) + 1; }
};
// The hook is a plain function pointer and cannot capture anything, so its record, its answer and
// its extra action are globals. SetUp resets all three before each test.
std::vector<Seen> g_seen;
u32 g_hook_result = 0;
std::function<void(sk_buff *)> g_hook_action; // runs before the hook returns

// Records first and acts afterwards, so changes made by the action do not show in the record. A
// result other than 0 tells the driver that the hook has consumed the buffer, and the hook must
// then free it; with 0 the buffer still belongs to the driver.
u32 recording_hook(sk_buff *skb) {
    g_seen.push_back({host_kernel::skb_bytes(skb), skb_cb_word(skb), host_kernel::skb_headroom(skb),
                      host_kernel::skb_tailroom(skb), host_kernel::skb_mac_offset(skb),
                      host_kernel::skb_network_offset(skb), skb_protocol(skb)});
    if (g_hook_action)
        g_hook_action(skb);
    if (g_hook_result != 0)
        kfree_skb(skb);
    return g_hook_result;
}

std::vector<int> seen_ports() {
    std::vector<int> ports;
    for (const Seen &s : g_seen)
        ports.push_back(s.port());
    return ports;
}

/* Hands the driver a probe for the port-bit byte `bit`, as the module does, and
 * lets the LAN deliver it (outside any handler, nothing else would). */
Bytes send_probe(u8 bit, std::vector<u16> tags = {}, u32 flags = sim::kProbeFlag,
                 bool deliver = true) {
    const Bytes frame = sim::probe_frame(kStation, bit, sim::kProbeEtherType, tags);
    sk_buff *skb = host_kernel::make_skb(frame);
    skb_reset_mac_header(skb);
    // The network header lies after the 14 bytes of the Ethernet header and 4 bytes for each VLAN
    // tag, so two tags put it at 22. Without this mark the driver drops the frame, as
    // TransmitNeedsTheNetworkHeaderMark shows.
    skb_set_network_header(skb, static_cast<int>(14 + 4 * tags.size()));
    skb_set_platform_flags(skb, flags);
    // The buffer belongs to the driver from here on and is freed there, so only the copy in frame
    // may be used afterwards.
    macSend(sim::kMacSendSelector, skb);
    // Hooks and timer handlers pass false, because the LAN delivers their frames once they have
    // returned.
    if (deliver)
        sim::Gateway::current()->deliver();
    return frame;
}

/* One switch request as the module makes it. */
struct Request {
    // Word 0 is the command, 2 the PHY, 3 the register and 4 the value. The switch writes its
    // answer into the same record, so words 2 and 4 are both input and output; the others stay
    // zero.
    u32 words[9] = {};
    int result = 0;
};
// The defaults 23 and 0 are the hook and sub-hook the switch answers to. The SwitchRow table
// passes others to see them refused.
Request request(u32 cmd, u32 phy, u32 reg, u32 value, int hook = 23, int sub = 0) {
    Request r;
    r.words[0] = cmd;
    r.words[2] = phy;
    r.words[3] = reg;
    r.words[4] = value;
    r.result = __ORVA_HOOK(hook, sub, r.words);
    return r;
}
void mii_write(int phy, u32 value) {
    request(sim::kSwitchMiiWrite, phy, sim::kMiiBmcr, value);
}

class SimTest : public GatewayTest {
  protected:
    // The module stays out, so the receive slot is free for the test's own hook.
    bool load_module() const override { return false; }
    void SetUp() override {
        g_seen.clear();
        g_hook_result = 0;
        g_hook_action = nullptr;
        GatewayTest::SetUp();
        // Installed after the base has set up the gateway. Tests that call boot() and still need
        // the hook put it in again themselves.
        set_hook(recording_hook);
    }
    void TearDown() override {
        set_hook(nullptr);
        // The action often captures locals of the test by reference, and those are gone by now, so
        // it must not be left where a later frame could run it.
        g_hook_action = nullptr;
        GatewayTest::TearDown();
    }
    // 0x3900 is the normal control value 0x3100 with the power-down bit 0x0800 added; power_up
    // writes the value without that bit.
    void power_down(int lan_port) { mii_write(gw().phy_of(lan_port), 0x3900); }
    void power_up(int lan_port) { mii_write(gw().phy_of(lan_port), 0x3100); }
};

/* ---- delivery over the LAN ------------------------------------------------------ */

struct DeliveryRow {
    const char *name;
    std::function<void(sim::Lan &)> build;
    // One bit per port, the lowest for port 1, so 0x02 sends out of port 2 and 0x04 out of port 3.
    u8 send_bit;
    std::vector<int> arrivals; // LAN ports, in delivery order
};
class DeliveryTest : public SimTest, public ::testing::WithParamInterface<DeliveryRow> {};

// The order of arrivals is compared as well as the set of ports. The recording hook answers 0 for
// each frame, so each arrival must also be counted as passed to the stack.
TEST_P(DeliveryTest, FrameReachesExactlyThesePorts) {
    GetParam().build(gw().lan());
    const Bytes sent = send_probe(GetParam().send_bit);
    EXPECT_EQ(seen_ports(), GetParam().arrivals);
    for (const Seen &s : g_seen)
        EXPECT_EQ(s.bytes, sent) << "the LAN does not change frames";
    EXPECT_EQ(gw().lan().in_flight(), 0u);
    EXPECT_EQ(gw().driver().to_stack, GetParam().arrivals.size());
}
INSTANTIATE_TEST_SUITE_P(
    Topologies, DeliveryTest,
    ::testing::Values(
        DeliveryRow{
            "cable", [](sim::Lan &l) { l.cable(Attach::port(2), Attach::port(3)); }, 0x02, {3}},
        DeliveryRow{"cable_other_way",
                    [](sim::Lan &l) { l.cable(Attach::port(2), Attach::port(3)); },
                    0x04,
                    {2}},
        DeliveryRow{"cable_elsewhere",
                    [](sim::Lan &l) { l.cable(Attach::port(2), Attach::port(3)); },
                    0x01,
                    {}},
        DeliveryRow{"loop_device", [](sim::Lan &l) { l.loop_device(Attach::port(2)); }, 0x02, {2}},
        DeliveryRow{"hub_floods_other_members",
                    [](sim::Lan &l) {
                        const sim::ElementId h = l.hub();
                        // All three ports hang on one hub. The frame from port 1 goes to 2 and 3
                        // but not back over the cable it came in on, so port 1 is not among the
                        // arrivals.
                        for (int p : {1, 2, 3})
                            l.cable(Attach::port(p), Attach::hub(h));
                    },
                    0x01,
                    {2, 3}},
        DeliveryRow{"hub_with_loop_device",
                    [](sim::Lan &l) {
                        // The hub floods in the order things were plugged in: port 1, port 2, then
                        // the device. The row depends on that order, so moving a line here changes
                        // the expected arrivals.
                        const sim::ElementId h = l.hub();
                        l.cable(Attach::port(1), Attach::hub(h));
                        l.cable(Attach::port(2), Attach::hub(h));
                        l.loop_device(Attach::hub(h));
                    },
                    // first flood: port 2 and the device; its return floods to ports 1 and 2
                    0x01,
                    {2, 1, 2}},
        DeliveryRow{"nothing_plugged_in", [](sim::Lan &) {}, 0x01, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// A frame sent with nothing plugged in counts under tx_unplugged and not under tx, so tx holds
// only frames that got onto a cable.
TEST_F(SimTest, PortCountersFollowTheWire) {
    gw().lan().cable(Attach::port(2), Attach::port(3));
    send_probe(0x02);
    send_probe(0x01); // nothing on port 1
    EXPECT_EQ(gw().port(2).wire.tx, 1u);
    EXPECT_EQ(gw().port(3).wire.rx, 1u);
    EXPECT_EQ(gw().port(3).to_stack, 1u);
    EXPECT_EQ(gw().port(1).wire.tx_unplugged, 1u);
    EXPECT_EQ(gw().port(1).wire.tx, 0u);
}

struct DarkRow {
    const char *name;
    bool loop_device; // else a cable between ports 2 and 3
    int dark_port;
    u8 send_bit;
    // The port that must count a frame lost at a dark PHY, apart for sending and for receiving. A
    // dark sender loses the frame before the wire, so its receiver counts nothing.
    int tx_dark_port, rx_dark_port; // 0: none
};
class DarkPhyTest : public SimTest, public ::testing::WithParamInterface<DarkRow> {};

// Each row loses one probe at the dark port, then sends the same probe again with the port powered
// up. The second one arriving shows that the topology was good and the dark PHY alone stopped the
// first.
TEST_P(DarkPhyTest, PoweredDownPhyNeitherSendsNorReceives) {
    const DarkRow &row = GetParam();
    if (row.loop_device)
        gw().lan().loop_device(Attach::port(2));
    else
        gw().lan().cable(Attach::port(2), Attach::port(3));
    power_down(row.dark_port);
    ASSERT_FALSE(gw().link_up(row.dark_port));

    send_probe(row.send_bit);
    EXPECT_TRUE(g_seen.empty());
    // Goes over all four ports, so a loss charged to the wrong port or in the wrong direction
    // fails too.
    for (int p = 1; p <= 4; ++p) {
        EXPECT_EQ(gw().port(p).wire.tx_dark, p == row.tx_dark_port ? 1u : 0u) << "port " << p;
        EXPECT_EQ(gw().port(p).wire.rx_dark, p == row.rx_dark_port ? 1u : 0u) << "port " << p;
    }

    power_up(row.dark_port);
    send_probe(row.send_bit);
    EXPECT_EQ(g_seen.size(), 1u) << "powered up again, the frame gets through";
}
INSTANTIATE_TEST_SUITE_P(Rows, DarkPhyTest,
                         ::testing::Values(DarkRow{"cable_receiver_dark", false, 3, 0x02, 0, 3},
                                           DarkRow{"cable_sender_dark", false, 2, 0x02, 2, 0},
                                           DarkRow{"loop_device_port_dark", true, 2, 0x02, 2, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, FrameArrivingAtADarkPortIsLost) {
    power_down(3);
    const Bytes frame = sim::broadcast_frame(kOtherMac);
    // The frame is put in at the port directly, without a cable, so the check on the PHY must be
    // in the receive path itself and not just in the LAN.
    const sim::RxResult r = gw().receive(3, frame);
    EXPECT_FALSE(r.delivered);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(gw().port(3).wire.rx_dark, 1u);
}

// Two hubs joined by two cables: a broadcast circles until its hops run out.
struct BudgetRow {
    unsigned budget;
    std::uint64_t at_port_1;
};
void PrintTo(const BudgetRow &row, std::ostream *os) {
    *os << "budget " << row.budget;
}
class HopBudgetTest : public SimTest, public ::testing::WithParamInterface<BudgetRow> {};

// A copy that goes over one cable comes back over the other, so two copies circle in opposite
// directions. With a budget of 8, hub a is visited once with hop 1 and twice each with hops 3, 5
// and 7, which gives 1 + 2 * 3 = 7 frames at port 1.
TEST_P(HopBudgetTest, StormEndsWithinTheBudget) {
    sim::Lan &lan = gw().lan();
    lan.set_hop_budget(GetParam().budget);
    const sim::ElementId a = lan.hub(), b = lan.hub();
    lan.cable(Attach::port(1), Attach::hub(a));
    const sim::ElementId host =
        lan.host(Attach::hub(a), {.sends = sim::HostConfig::Sends::Nothing});
    lan.cable(Attach::hub(a), Attach::hub(b));
    lan.cable(Attach::hub(a), Attach::hub(b));

    lan.host_send(host, sim::broadcast_frame(kOtherMac));

    // Hub a is reached with 1 hop, then twice with 3, 5, 7 ... hops; each visit
    // sends one copy to port 1.
    EXPECT_EQ(gw().port(1).wire.rx, GetParam().at_port_1);
    EXPECT_EQ(lan.hop_budget_drops(), 2u) << "both circling copies end at the budget";
    // One less than port 1, because the first flood of hub a does not go back to the host that
    // sent the frame.
    EXPECT_EQ(lan.host_stats(host).received, GetParam().at_port_1 - 1);
    EXPECT_EQ(lan.in_flight(), 0u);
}
INSTANTIATE_TEST_SUITE_P(Budgets, HopBudgetTest,
                         ::testing::Values(BudgetRow{1, 1}, BudgetRow{2, 1}, BudgetRow{3, 3},
                                           BudgetRow{8, 7}, BudgetRow{9, 9}),
                         [](const auto &info) {
                             // gtest wants names made of letters and digits, so the text from
                             // PrintTo, which has a space in it, cannot serve here.
                             return "budget" + std::to_string(info.param.budget);
                         });

// Hubs joined by parallel cables multiply a frame at every hop: the hop
// budget alone would let k^hops copies through. The LAN's limits cut the
// flood off, say which limit it was, and leave nothing in flight.
struct FloodRow {
    const char *name;
    int cables;      // between hub a and hub b
    unsigned budget; // hops
    // An empty {} in a row keeps the default limits. The other rows set both, one low and one at 1
    // << 20, so it is clear which of them must stop the flood.
    sim::LanLimits limits;
    const char *hit; // the limit reached, or null for none
    int sender = 4;  // HostBatchTest: which of its hosts sends
};
class FloodLimitTest : public SimTest, public ::testing::WithParamInterface<FloodRow> {};

// The flood has to end by itself inside host_send. With 8 cables each copy that reaches a hub
// leaves over the 7 others, so the 8 copies out of hub b become 56, then 392, then 2744, far past
// the low limit before the hops run out.
TEST_P(FloodLimitTest, FloodIsCutOffAtTheLimitAndTheLanStaysUsable) {
    const FloodRow &row = GetParam();
    sim::Lan &lan = gw().lan();
    lan.set_hop_budget(row.budget);
    lan.set_limits(row.limits);
    const sim::ElementId a = lan.hub(), b = lan.hub();
    lan.cable(Attach::port(1), Attach::hub(a));
    const sim::ElementId host =
        lan.host(Attach::hub(b), {.sends = sim::HostConfig::Sends::Nothing});
    for (int i = 0; i < row.cables; ++i)
        lan.cable(Attach::hub(a), Attach::hub(b));

    lan.host_send(host, sim::broadcast_frame(kOtherMac));

    EXPECT_EQ(lan.in_flight(), 0u);
    const std::optional<sim::LimitHit> hit = lan.limit_hit();
    // The row without a limit ends here: nothing may be reported or dropped, since the hop budget
    // was enough to stop the frames.
    if (row.hit == nullptr) {
        EXPECT_FALSE(hit.has_value()) << hit->what;
        EXPECT_EQ(lan.limit_drops(), 0u);
        return;
    }
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->what, row.hit);
    // host_send delivers everything without moving the clock, so the limit must carry the present
    // tick.
    EXPECT_EQ(hit->when, gw().ticks());
    EXPECT_GT(lan.limit_drops(), 0u);
    EXPECT_LE(gw().port(1).wire.rx, row.limits.frames_per_instant);
    lan.reset_counters();
    EXPECT_FALSE(lan.limit_hit().has_value()) << "a reset clears the limit";
}
INSTANTIATE_TEST_SUITE_P(
    Floods, FloodLimitTest,
    ::testing::Values(FloodRow{"two_cables_within_the_budget", 2, 8, {}, nullptr},
                      FloodRow{"eight_cables_past_the_frames_in_flight",
                               8,
                               8,
                               {.frames_in_flight = 1000, .frames_per_instant = 1u << 20},
                               "1000 frames in flight at once"},
                      FloodRow{"eight_cables_past_the_frames_of_an_instant",
                               8,
                               8,
                               {.frames_in_flight = 1u << 20, .frames_per_instant = 5000},
                               "5000 frames delivered in one instant"}),
    [](const auto &info) { return std::string(info.param.name); });

// An observer that takes a hub's deliveries to its hosts in batches sees the
// same LAN as one that takes them one by one: every host counts the same
// frames, and a limit cuts the flood off at the same copy.
struct HostFloodOutcome {
    // Two runs are equal only if all of these fields are, including the count for each single
    // host, so a cut at another copy cannot hide behind an equal total.
    std::vector<std::uint64_t> received; // per host, in the order made
    std::uint64_t copies_seen = 0;       // deliveries the observer heard of
    std::optional<std::string> hit;
    std::uint64_t limit_drops = 0, rx = 0;
    bool operator==(const HostFloodOutcome &) const = default;
};
class HostBatchTest : public SimTest, public ::testing::WithParamInterface<FloodRow> {
  protected:
    HostFloodOutcome flood(bool each_host_delivery) {
        const FloodRow &row = GetParam();
        sim::Lan &lan = gw().lan();
        gw().run(1); // an instant of its own: the limit per instant counts afresh
        // Both runs of a test use the same gateway, so the elements and counters of the first must
        // go before the second builds its topology.
        lan.clear();
        lan.reset_counters();
        lan.set_hop_budget(row.budget);
        lan.set_limits(row.limits);
        HostFloodOutcome out;
        gw().set_frame_observer(
            [&](const sim::FrameEvent &e) {
                // One event may stand for a whole run of hosts, so the copies are added up instead
                // of counting events. With each_host_delivery true the hosts are reported one by
                // one, and the sum must come out the same.
                if (e.to.kind == Point::Kind::Host && e.fate == sim::Fate::Delivered)
                    out.copies_seen += e.copies;
            },
            each_host_delivery);
        const sim::ElementId a = lan.hub(), b = lan.hub();
        lan.cable(Attach::port(1), Attach::hub(a));
        std::vector<sim::ElementId> hosts;
        // Hosts 0 to 2 are on hub a and 3 to 5 on hub b. After the cables come 6 to 11, all on hub
        // b, so hub b has two runs of hosts with the cables between them. The row's sender is an
        // index into this list.
        for (int i = 0; i < 6; ++i) // a run of hosts on each hub, split by the cables
            hosts.push_back(
                lan.host(Attach::hub(i < 3 ? a : b), {.sends = sim::HostConfig::Sends::Nothing}));
        for (int i = 0; i < row.cables; ++i)
            lan.cable(Attach::hub(a), Attach::hub(b));
        for (int i = 0; i < 6; ++i)
            hosts.push_back(lan.host(Attach::hub(b), {.sends = sim::HostConfig::Sends::Nothing}));
        lan.host_send(hosts[static_cast<std::size_t>(row.sender)], sim::broadcast_frame(kOtherMac));
        EXPECT_EQ(lan.in_flight(), 0u);
        for (const sim::ElementId h : hosts)
            out.received.push_back(lan.host_stats(h).received);
        if (auto hit = lan.limit_hit())
            out.hit = hit->what;
        out.limit_drops = lan.limit_drops();
        out.rx = gw().port(1).wire.rx;
        // The observer holds a reference to out, which ends with this call, so it has to be
        // removed before the return.
        gw().set_frame_observer({});
        return out;
    }
};

// The same flood runs twice, first with an event per host and then in batches. The check on
// copies_seen keeps the comparison from passing on two runs in which no host got anything.
TEST_P(HostBatchTest, BatchedHostDeliveriesCountAsOneByOne) {
    const HostFloodOutcome each = flood(true);
    const HostFloodOutcome batched = flood(false);
    EXPECT_EQ(batched, each);
    EXPECT_GT(each.copies_seen, 0u);
    EXPECT_EQ(each.hit.has_value(), GetParam().hit != nullptr);
}
// In the row limited to 12, the arrival at hub b, the 2 other hosts of its first run and the 6
// cables make 9, which leaves room for 3 of the 6 hosts in the second run. The limits 1001 and
// 5003 are likewise meant to fall at uneven places.
INSTANTIATE_TEST_SUITE_P(
    Floods, HostBatchTest,
    ::testing::Values(FloodRow{"two_cables_within_the_budget", 2, 8, {}, nullptr},
                      FloodRow{"past_the_frames_in_flight",
                               6,
                               8,
                               {.frames_in_flight = 1001, .frames_per_instant = 1u << 20},
                               "1001 frames in flight at once"},
                      // Hub b's flood of the sender's frame: hosts 1 and 3 of
                      // its first run, its 6 cables, then its second run of 6
                      // hosts, which this limit cuts in two.
                      FloodRow{"cut_in_a_run_of_hosts_by_the_frames_of_an_instant",
                               6,
                               8,
                               {.frames_in_flight = 1u << 20, .frames_per_instant = 12},
                               "12 frames delivered in one instant"},
                      FloodRow{"past_the_frames_of_an_instant",
                               6,
                               8,
                               {.frames_in_flight = 1u << 20, .frames_per_instant = 5003},
                               "5003 frames delivered in one instant"},
                      // The sender is the fifth of hub b's second run: the
                      // sender's frame reaches hub b (1), its first run (3)
                      // and cables (6), then 3 of the 5 other hosts of its
                      // own run before the limit cuts the rest.
                      FloodRow{"cut_in_the_senders_run_before_it",
                               6,
                               8,
                               {.frames_in_flight = 1u << 20, .frames_per_instant = 13},
                               "13 frames delivered in one instant",
                               10}),
    [](const auto &info) { return std::string(info.param.name); });

// The gateway's own switch, when it switches between LAN ports: floods what
// it cannot place, sends a learned destination out of its port only, keeps
// frames for the station to the CPU, and a loop through it circles until the
// hop budget ends it. The CPU gets every frame either way.
class SwitchingTest : public SimTest {
  protected:
    // The fixture asks for this when it sets up the gateway, so a class derived from this one can
    // change the switch by overriding it again.
    sim::Config config() const override { return {.lan_switching = true}; }
    // A host that sends only when told to, with an address that ends in the given byte.
    sim::ElementId quiet_host(int port, std::uint8_t last) {
        return gw().lan().host(Attach::port(port), {.mac = {0x02, 0, 0, 0, 0, last},
                                                    .sends = sim::HostConfig::Sends::Nothing});
    }
};

Bytes unicast(const sim::Mac &dst, const sim::Mac &src) {
    Bytes f = sim::broadcast_frame(src);
    // The destination is the first 6 bytes of an Ethernet frame; the source after it stays as
    // broadcast_frame wrote it.
    std::copy(dst.begin(), dst.end(), f.begin());
    return f;
}

// The switch learns from source addresses, so the order of the sends matters. The first broadcast
// teaches it host 1, and host 2 is unknown until it sends itself, which is why the same unicast is
// flooded the first time and goes to port 2 alone the second time.
TEST_F(SwitchingTest, FloodsWhatItCannotPlaceAndLearnsTheRest) {
    sim::Lan &lan = gw().lan();
    const sim::ElementId h1 = quiet_host(1, 0x11), h2 = quiet_host(2, 0x22),
                         h3 = quiet_host(3, 0x33);
    const sim::Mac m2 = {0x02, 0, 0, 0, 0, 0x22}, m1 = {0x02, 0, 0, 0, 0, 0x11};

    lan.host_send(h1, sim::broadcast_frame(m1));
    EXPECT_EQ(lan.host_stats(h2).received, 1u);
    EXPECT_EQ(lan.host_stats(h3).received, 1u);
    EXPECT_EQ(lan.host_stats(h1).received, 0u) << "never back out of the port it came in on";
    EXPECT_EQ(seen_ports(), (std::vector<int>{1})) << "the CPU gets it too";

    lan.host_send(h1, unicast(m2, m1)); // 02:..:22 not learned yet: flooded
    EXPECT_EQ(lan.host_stats(h2).received, 2u);
    EXPECT_EQ(lan.host_stats(h3).received, 2u);

    lan.host_send(h2, unicast(m1, m2)); // learned: 02:..:11 is on port 1
    EXPECT_EQ(lan.host_stats(h1).received, 1u);
    EXPECT_EQ(lan.host_stats(h3).received, 2u);
    lan.host_send(h1, unicast(m2, m1)); // now 02:..:22 is known too
    EXPECT_EQ(lan.host_stats(h2).received, 3u);
    EXPECT_EQ(lan.host_stats(h3).received, 2u);

    lan.host_send(h1, unicast(kStation, m1)); // for the gateway itself: the CPU only
    // The sum stays at the 3 + 2 reached before, so neither host got the frame for the station.
    EXPECT_EQ(lan.host_stats(h2).received + lan.host_stats(h3).received, 5u);
    EXPECT_EQ(gw().port(2).wire.storm + gw().port(3).wire.storm, 0u) << "nothing came back";
}

// A full address table learns no new address but still follows a known
// one that moves.
class FullSwitchTableTest : public SwitchingTest {
  protected:
    // Room for two addresses, so the third host in the test finds the table full.
    sim::Config config() const override { return {.lan_switching = true, .switch_table_limit = 2}; }
};

TEST_F(FullSwitchTableTest, ANewAddressIsFloodedAndAKnownOneStillMoves) {
    sim::Lan &lan = gw().lan();
    const sim::ElementId h1 = quiet_host(1, 0x11), h2 = quiet_host(2, 0x22),
                         h3 = quiet_host(3, 0x33);
    const sim::Mac m1 = {0x02, 0, 0, 0, 0, 0x11}, m2 = {0x02, 0, 0, 0, 0, 0x22},
                   m3 = {0x02, 0, 0, 0, 0, 0x33};
    lan.host_send(h1, sim::broadcast_frame(m1));
    lan.host_send(h2, sim::broadcast_frame(m2)); // the table is full now
    lan.host_send(h3, sim::broadcast_frame(m3)); // not learned
    // Each host has heard the broadcasts of the other two. The counts below build on these values,
    // so the test stops if they are wrong.
    ASSERT_EQ(lan.host_stats(h1).received, 2u);
    ASSERT_EQ(lan.host_stats(h2).received, 2u);

    lan.host_send(h1, unicast(m3, m1)); // unknown: flooded to 2 and 3
    EXPECT_EQ(lan.host_stats(h2).received, 3u);
    EXPECT_EQ(lan.host_stats(h3).received, 3u);
    // Host 3 was not learned, but that concerns frames sent to it. Its own frame to a known
    // address still goes out of one port, so host 1 stays at 2.
    lan.host_send(h3, unicast(m2, m3)); // known: port 2 only
    EXPECT_EQ(lan.host_stats(h1).received, 2u);
    EXPECT_EQ(lan.host_stats(h2).received, 4u);

    // 02:..:11 seen on port 3 now: a frame to it goes out of port 3 only.
    lan.host_send(h3, unicast(m2, m1));
    // Host 3 has just sent with host 1's source address. That address already has an entry, so the
    // full table can rewrite its port without a new one, and this frame reaches host 3 while host
    // 1 stays at 2.
    lan.host_send(h2, unicast(m1, m2));
    EXPECT_EQ(lan.host_stats(h1).received, 2u);
    EXPECT_EQ(lan.host_stats(h3).received, 4u);
}

TEST_F(SwitchingTest, LoopThroughTheSwitchCirclesUntilTheHopBudget) {
    sim::Lan &lan = gw().lan();
    lan.set_hop_budget(6);
    const sim::ElementId h1 = quiet_host(1, 0x11);
    lan.cable(Attach::port(2), Attach::port(3));
    lan.host_send(h1, sim::broadcast_frame({0x02, 0, 0, 0, 0, 0x11}));

    // Out of 2 and 3 with hop 1; each comes back in on the other port and is
    // flooded again (to 1 and out of the cable once more) until hop 6.
    EXPECT_EQ(lan.in_flight(), 0u);
    // Two copies go round the cable in opposite directions, and each is flooded to port 1 on hops
    // 2 to 6: 2 * 5 = 10 frames. Ports 2 and 3 each send 5 of the copies that go round again.
    EXPECT_EQ(lan.host_stats(h1).received, 10u);
    EXPECT_EQ(gw().port(1).wire.storm, 10u);
    EXPECT_EQ(gw().port(2).wire.storm, 5u);
    EXPECT_EQ(gw().port(3).wire.storm, 5u);
    EXPECT_GT(lan.hop_budget_drops(), 0u);

    // A powered-down PHY on the loop ends it at once.
    power_down(3);
    // Taken after port 3 has gone dark. The copy out of port 2 is lost at the dark end of the
    // cable and the one out of port 3 cannot leave, so none comes back to be flooded to host 1.
    const std::uint64_t before = lan.host_stats(h1).received;
    lan.host_send(h1, sim::broadcast_frame({0x02, 0, 0, 0, 0, 0x11}));
    EXPECT_EQ(lan.host_stats(h1).received, before);
}

// The default config does not switch between LAN ports, so a broadcast on port 1 goes to the CPU
// and nowhere else.
TEST_F(SimTest, WithoutSwitchingLanPortsReachOnlyTheCpu) {
    sim::Lan &lan = gw().lan();
    const sim::ElementId h1 = lan.host(Attach::port(1), {.mac = {0x02, 0, 0, 0, 0, 0x11},
                                                         .sends = sim::HostConfig::Sends::Nothing});
    const sim::ElementId h2 = lan.host(Attach::port(2), {.sends = sim::HostConfig::Sends::Nothing});
    lan.host_send(h1, sim::broadcast_frame({0x02, 0, 0, 0, 0, 0x11}));
    EXPECT_EQ(lan.host_stats(h2).received, 0u);
    EXPECT_EQ(seen_ports(), (std::vector<int>{1}));
}

// Delivering a frame inside the hook would run the hook again within itself. The LAN therefore
// queues what a handler sends and takes it up after the handler has returned.
TEST_F(SimTest, FramesSentByAHandlerLeaveAfterItReturnsInOrder) {
    gw().lan().loop_device(Attach::port(1));
    gw().lan().loop_device(Attach::port(2));
    std::vector<std::string> events;
    gw().set_frame_observer([&](const sim::FrameEvent &e) {
        events.push_back(sim::point_text(e.from) + " > " + sim::point_text(e.to));
    });
    bool delivered_inside = false;
    g_hook_action = [&](sk_buff *) {
        // The two probes come back from the loop devices and run this action again. Without the
        // check each of them would send two more.
        if (g_seen.size() != 1)
            return;                                   // only the first frame sends
        send_probe(0x01, {}, sim::kProbeFlag, false); // as the module would, from the hook
        send_probe(0x02, {}, sim::kProbeFlag, false);
        delivered_inside = gw().port(1).wire.rx + gw().port(2).wire.rx > 0;
    };
    gw().receive(3, sim::broadcast_frame(kOtherMac));

    EXPECT_FALSE(delivered_inside) << "nothing is delivered while the hook runs";
    // The queue is first in, first out: both probes reach their devices before either of them
    // comes back.
    const std::vector<std::string> expected = {"- > port 3", "port 1 > loop device 1",
                                               "port 2 > loop device 2", "loop device 1 > port 1",
                                               "loop device 2 > port 2"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(seen_ports(), (std::vector<int>{3, 1, 2}));
}

TEST_F(SimTest, ElementsComeAndGoAtRunTime) {
    sim::Lan &lan = gw().lan();
    const sim::ElementId cable = lan.cable(Attach::port(2), Attach::port(3));
    // A port takes one thing at a time, so a second one is refused with an exception and does not
    // replace the cable.
    EXPECT_THROW(lan.loop_device(Attach::port(2)), std::invalid_argument) << "port 2 is taken";
    lan.remove(cable);
    EXPECT_EQ(lan.plugged_into(2), std::nullopt);
    lan.loop_device(Attach::port(2));
    send_probe(0x02);
    EXPECT_EQ(seen_ports(), (std::vector<int>{2}));

    const sim::ElementId h = lan.hub();
    lan.cable(Attach::port(3), Attach::hub(h));
    lan.cable(Attach::port(4), Attach::hub(h));
    lan.remove(h); // takes its cables along
    EXPECT_EQ(lan.plugged_into(3), std::nullopt);
    EXPECT_EQ(lan.plugged_into(4), std::nullopt);
}

/* ---- hosts and time ------------------------------------------------------------------ */

TEST_F(SimTest, HostSendsBackgroundBroadcastsOnSchedule) {
    // No first send is given, so the host starts one full period after now, at tick 100 and not at
    // 0.
    const sim::ElementId host = gw().lan().host(Attach::port(1), {.mac = kOtherMac, .period = 100});
    std::vector<std::pair<host_kernel::Tick, u32>> arrivals; // tick, sequence number
    gw().set_frame_observer([&](const sim::FrameEvent &e) {
        // The host writes its sequence number as four bytes, highest first, right after the 14
        // bytes of the Ethernet header.
        if (e.to == Point{Point::Kind::Port, 1})
            arrivals.emplace_back(e.tick, static_cast<u32>(e.frame[14]) << 24 |
                                              static_cast<u32>(e.frame[15]) << 16 |
                                              static_cast<u32>(e.frame[16]) << 8 | e.frame[17]);
    });
    gw().run(350);
    EXPECT_EQ(arrivals,
              (std::vector<std::pair<host_kernel::Tick, u32>>{{100, 1}, {200, 2}, {300, 3}}));
    ASSERT_FALSE(g_seen.empty());
    // The first 12 bytes are the destination and then the source address, so a broadcast from this
    // host must start with six 0xFF and its own address.
    const sim::Bytes first(g_seen[0].bytes.begin(), g_seen[0].bytes.begin() + 12);
    Bytes header(sim::kBroadcastMac.begin(), sim::kBroadcastMac.end());
    header.insert(header.end(), kOtherMac.begin(), kOtherMac.end());
    EXPECT_EQ(first, header);

    gw().lan().remove(host);
    gw().run(1000);
    EXPECT_EQ(arrivals.size(), 3u) << "a removed host sends nothing";
}

TEST_F(SimTest, ForeignProbeHostSendsAWellFormedProbe) {
    const sim::ElementId h = gw().lan().hub();
    gw().lan().cable(Attach::port(4), Attach::hub(h));
    // The probe carries another station's address and port bit 0x04, while it enters through port
    // 4. The port comes from where the frame arrives, not from what it says.
    gw().lan().host(Attach::hub(h), {.mac = kOtherMac,
                                     .sends = sim::HostConfig::Sends::ForeignProbe,
                                     .first = 7,
                                     .port_bit = 0x04});
    gw().run(100);
    ASSERT_EQ(g_seen.size(), 1u) << "first > 0 with no period: one send";
    EXPECT_FRAME_EQ(sim::probe_frame(kOtherMac, 0x04), g_seen[0].bytes);
    EXPECT_EQ(g_seen[0].port(), 4);
}

// Timer handlers are plain functions with a u32 argument, so the timer and the list the handler
// writes to are reached through globals. The list itself is a local of the test, valid only while
// that test runs.
timer_list g_timer;
std::vector<std::string> *g_order;
void order_timer(u32) {
    g_order->push_back("timer");
}

TEST_F(SimTest, TimersAndHostsOfOneTickRunTimersFirst) {
    std::vector<std::string> order;
    g_order = &order;
    g_hook_action = [&](sk_buff *) { order.push_back("frame"); };
    // The host is made before the timer is armed and both are due at tick 100, so the expected
    // order cannot come from the order in which they were set up.
    gw().lan().host(Attach::port(1), {.period = 100});
    g_timer = {};
    init_timer_key(&g_timer, 0, nullptr, nullptr);
    timer_set_function(&g_timer, order_timer, 0);
    mod_timer(&g_timer, jiffies + 100);
    gw().run(100);
    EXPECT_EQ(order, (std::vector<std::string>{"timer", "frame"}));
}

// The third frame arrives at tick 150, and the clock stops there, not at the limit of 1000. The
// second call never becomes true and uses its whole 120 ticks, to 270, with frames at 200 and 250
// making five.
TEST_F(SimTest, RunUntilStopsAtTheEventThatMakesItTrue) {
    gw().lan().host(Attach::port(1), {.period = 50});
    auto three = [&] { return gw().port(1).to_stack >= 3; };
    EXPECT_TRUE(gw().run_until(three, 1000));
    EXPECT_EQ(gw().ticks(), 150u);
    EXPECT_FALSE(gw().run_until([] { return false; }, 120));
    EXPECT_EQ(gw().ticks(), 270u);
    EXPECT_EQ(gw().port(1).to_stack, 5u);
}

TEST_F(SimTest, HostsDueInOneTickSendInTheOrderTheyWereMade) {
    // Made in the order 1, 2, 3: at ticks 60 and 120 all three are due.
    gw().lan().host(Attach::port(1), {.mac = {0x02, 0, 0, 0, 0, 1}, .period = 30});
    gw().lan().host(Attach::port(2), {.mac = {0x02, 0, 0, 0, 0, 2}, .period = 20});
    gw().lan().host(Attach::port(3), {.mac = {0x02, 0, 0, 0, 0, 3}, .period = 60});
    std::vector<std::pair<host_kernel::Tick, int>> arrivals;
    gw().set_frame_observer([&](const sim::FrameEvent &e) {
        if (e.to.kind == Point::Kind::Port)
            arrivals.emplace_back(e.tick, e.to.id);
    });
    gw().run(125);
    EXPECT_EQ(arrivals, (std::vector<std::pair<host_kernel::Tick, int>>{{20, 2},
                                                                        {30, 1},
                                                                        {40, 2},
                                                                        {60, 1},
                                                                        {60, 2},
                                                                        {60, 3},
                                                                        {80, 2},
                                                                        {90, 1},
                                                                        {100, 2},
                                                                        {120, 1},
                                                                        {120, 2},
                                                                        {120, 3}}));
}

/* ---- frame buffers ---------------------------------------------------------------------- */

TEST(FramePoolTest, CopiesShareOneBufferAndThePoolKeepsABoundedFew) {
    sim::FramePool pool;
    const Bytes frame = sim::broadcast_frame(kOtherMac);
    {
        // A frame is counted as lent once, however many references share it. Its bytes may be
        // written only by the sole holder, since a change would show in each copy; dropping b
        // makes a the sole holder again.
        sim::FrameRef a = pool.make(frame);
        sim::FrameRef b = a;
        EXPECT_EQ(a.use_count(), 2);
        EXPECT_EQ(&*a, &*b) << "a copy shares the bytes";
        EXPECT_THROW(a.unique_bytes(), std::logic_error) << "shared bytes cannot be written";
        b = {};
        a.unique_bytes()[0] = 0x01;
        EXPECT_EQ((*a)[0], 0x01);
        EXPECT_EQ(pool.lent(), 1u);
    }
    EXPECT_EQ(pool.lent(), 0u);
    EXPECT_EQ(pool.spare(), 1u) << "the last reference gave the buffer back";

    // Many frames held at once: all come back, and the pool keeps at most its bound.
    std::vector<sim::FrameRef> held;
    // Three times the bound are held at once, so the spare buffer from above is used up as well.
    // When all come back, the pool keeps kMaxSpare of them and lets go of the rest.
    for (int i = 0; i < 3 * static_cast<int>(sim::FramePool::kMaxSpare); ++i)
        held.push_back(pool.make(frame));
    EXPECT_EQ(pool.spare(), 0u);
    held.clear();
    EXPECT_EQ(pool.lent(), 0u);
    EXPECT_EQ(pool.spare(), sim::FramePool::kMaxSpare);

    // A buffer grown past the room the pool keeps goes back to the heap.
    const std::size_t before = pool.spare();
    // One byte more than the pool is willing to keep. The buffer is lent from the spares and
    // grows, so when it comes back it is dropped and the pool ends with one spare less.
    held.push_back(pool.make(Bytes(sim::FramePool::kMaxSpareRoom + 1, 0xEE)));
    EXPECT_EQ(pool.spare(), before - 1) << "lent from the spares";
    held.clear();
    EXPECT_EQ(pool.spare(), before - 1) << "not kept";
    EXPECT_EQ(pool.make(frame).use_count(), 1);
}

TEST_F(SimTest, AStormReturnsEveryFrameBufferToTheLan) {
    // A hub with a looped device and two ports: every frame into it comes
    // back as copies until the hop budget; a host keeps sending into it.
    sim::Lan &lan = gw().lan();
    const sim::ElementId hub = lan.hub();
    lan.cable(Attach::port(1), Attach::hub(hub));
    lan.cable(Attach::port(2), Attach::hub(hub));
    lan.loop_device(Attach::hub(hub));
    lan.host(Attach::hub(hub), {.mac = kOtherMac, .period = 3});
    // And every frame that reaches the gateway makes it send a probe back out.
    g_hook_action = [](sk_buff *) { send_probe(0x02, {}, sim::kProbeFlag, false); };
    // Ends each frame's trips through the hub, so the storm stays finite and run() comes to an
    // end.
    lan.set_hop_budget(4);
    gw().run(300);
    // Shows that a storm did take place; the checks on the buffers would mean little after a few
    // frames.
    EXPECT_GT(g_seen.size(), 1000u);
    EXPECT_EQ(lan.in_flight(), 0u);
    EXPECT_EQ(lan.frame_pool().lent(), 1u) << "only the host's own frame, kept to rewrite";
    EXPECT_LE(lan.frame_pool().spare(), sim::FramePool::kMaxSpare);
    lan.clear();
    EXPECT_EQ(lan.frame_pool().lent(), 0u);
}

TEST_F(SimTest, WireQueueKeepsTheOrderAsItGrowsAndGivesItsRoomBack) {
    // Two frames queued at once; the first one's flood to 1,500 hosts makes
    // the queue grow (several times) while the second still waits in it.
    sim::Lan &lan = gw().lan();
    const sim::ElementId hub1 = lan.hub(), hub2 = lan.hub();
    lan.cable(Attach::port(1), Attach::hub(hub1));
    lan.cable(Attach::port(2), Attach::hub(hub2));
    // Both hubs come first because the two frames were queued before either was flooded. Then
    // follow the 1500 hosts of the first hub and, last, the 100 of the second, whose flood is
    // queued behind them.
    std::vector<Point> expected = {{Point::Kind::Hub, hub1}, {Point::Kind::Hub, hub2}};
    std::vector<Point> second;
    for (int i = 0; i < 1600; ++i) {
        const sim::ElementId h = lan.host(Attach::hub(i < 1500 ? hub1 : hub2),
                                          {.sends = sim::HostConfig::Sends::Nothing});
        (i < 1500 ? expected : second).push_back({Point::Kind::Host, h});
    }
    expected.insert(expected.end(), second.begin(), second.end());
    std::vector<Point> arrived;
    lan.set_observer([&](const sim::FrameEvent &e) { arrived.push_back(e.to); });
    const Bytes frame = sim::broadcast_frame(kOtherMac);
    // transmit() only queues the frame, so both wait in the queue when drain() starts to deliver.
    lan.transmit(1, std::span<const u8>(frame));
    lan.transmit(2, std::span<const u8>(frame));
    lan.drain();
    lan.set_observer({});
    EXPECT_EQ(arrived, expected);
    EXPECT_LE(lan.queue_room(), sim::Lan::kQueueSlotsKept) << "the flood's room went back";
    EXPECT_EQ(lan.frame_pool().lent(), 0u);
}

/* ---- transmit ------------------------------------------------------------------------- */

struct TxRow {
    const char *name;
    u32 flags;
    u8 bit;
    std::vector<u16> tags;
    // The port the frame must leave by, or 0 if the driver has to drop it.
    int port;
    sim::SentFrame::Drop drop;
};
class TransmitTest : public SimTest, public ::testing::WithParamInterface<TxRow> {};

TEST_P(TransmitTest, ProbeLeavesThroughThePortItsBitNames) {
    const TxRow &row = GetParam();
    // A loop device on each port brings the frame back to the port it left by, so what the hook
    // sees tells where the driver sent it.
    for (int p = 1; p <= 4; ++p)
        gw().lan().loop_device(Attach::port(p));
    const Bytes frame = send_probe(row.bit, row.tags, row.flags);

    const std::vector<sim::SentFrame> sent = gw().sent();
    // A dropped frame is logged too, with port 0 and the reason for the drop.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, row.port);
    EXPECT_EQ(sent[0].drop, row.drop);
    EXPECT_EQ(sent[0].selector, sim::kMacSendSelector);
    EXPECT_EQ(sent[0].frame, frame);
    EXPECT_EQ(seen_ports(), row.port ? std::vector<int>{row.port} : std::vector<int>{});
    EXPECT_EQ(gw().driver().send_drops, row.port ? 0u : 1u);
    EXPECT_EQ(host_kernel::skb_live_count(), 0u) << "the driver frees what it sent";
}
// The driver asks whether the probe flag is among the flags, so a further bit does no harm. The
// port byte needs exactly one bit: none and two are bad, while 0x10 is a single bit for a fifth
// port that this gateway does not have.
const std::vector<TxRow> kTxRows = {
    TxRow{"port_1", sim::kProbeFlag, 0x01, {}, 1, sim::SentFrame::Drop::None},
    TxRow{"port_4", sim::kProbeFlag, 0x08, {}, 4, sim::SentFrame::Drop::None},
    TxRow{"two_tags_port_2", sim::kProbeFlag, 0x02, {200, 100}, 2, sim::SentFrame::Drop::None},
    TxRow{"other_flag_bits", sim::kProbeFlag | 0x1, 0x04, {}, 3, sim::SentFrame::Drop::None},
    TxRow{"beyond_the_ports", sim::kProbeFlag, 0x10, {}, 0, sim::SentFrame::Drop::NoSuchPort},
    TxRow{"two_bits", sim::kProbeFlag, 0x06, {}, 0, sim::SentFrame::Drop::BadPortBit},
    TxRow{"no_bit", sim::kProbeFlag, 0x00, {}, 0, sim::SentFrame::Drop::BadPortBit},
    TxRow{"not_a_probe", 0, 0x01, {}, 0, sim::SentFrame::Drop::NotProbe}};
INSTANTIATE_TEST_SUITE_P(Rows, TransmitTest, ::testing::ValuesIn(kTxRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Without a sent log or a send observer the driver moves the frame from the
// buffer onto the wire without a record of it: the same way out, the same
// drops.
class UnloggedTransmitTest : public TransmitTest {
  protected:
    // A limit of 0 turns the log of sent frames off, which takes the driver down the path without
    // a record.
    sim::Config config() const override { return {.sent_log_limit = 0}; }
};

TEST_P(UnloggedTransmitTest, ProbeLeavesThroughThePortItsBitNames) {
    const TxRow &row = GetParam();
    for (int p = 1; p <= 4; ++p)
        gw().lan().loop_device(Attach::port(p));
    const Bytes frame = send_probe(row.bit, row.tags, row.flags);

    // With no log, the outcome has to be read from the frames that come back and from the driver's
    // counters.
    EXPECT_TRUE(gw().sent().empty());
    EXPECT_EQ(seen_ports(), row.port ? std::vector<int>{row.port} : std::vector<int>{});
    if (row.port != 0) {
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].bytes, frame) << "came back as it was sent";
    }
    EXPECT_EQ(gw().driver().send_drops, row.port ? 0u : 1u);
    EXPECT_EQ(gw().driver().macsend_calls, 1u);
    EXPECT_EQ(host_kernel::skb_live_count(), 0u) << "the driver frees what it sent";
}
INSTANTIATE_TEST_SUITE_P(Rows, UnloggedTransmitTest, ::testing::ValuesIn(kTxRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, TransmitNeedsTheNetworkHeaderMark) {
    // The flag is right and only the network header mark is missing, so the reason for the drop
    // can be no other. The null buffer is counted as a call and as a null send, but it leaves no
    // entry in the log.
    sk_buff *skb = host_kernel::make_skb(sim::probe_frame(kStation, 0x01));
    skb_set_platform_flags(skb, sim::kProbeFlag);
    macSend(sim::kMacSendSelector, skb);
    macSend(sim::kMacSendSelector, nullptr);
    ASSERT_EQ(gw().sent().size(), 1u);
    EXPECT_EQ(gw().sent()[0].drop, sim::SentFrame::Drop::NoNetworkHeader);
    EXPECT_EQ(gw().driver().null_sends, 1u);
    EXPECT_EQ(gw().driver().macsend_calls, 2u);
}

/* ---- receive ---------------------------------------------------------------------------- */

struct RxRow {
    const char *name;
    sim::Profile profile;
    int port;
    bool tagged;
};
class ReceiveTest : public SimTest, public ::testing::WithParamInterface<RxRow> {};

TEST_P(ReceiveTest, DriverMarksTheIngressPort) {
    const RxRow &row = GetParam();
    // The profile is changed on the running gateway, so the driver has to look at it for each
    // frame and not just at boot.
    gw().soc().set_profile(row.profile);
    const Bytes frame = sim::probe_frame(kStation, 0x01);
    ASSERT_TRUE(gw().receive(row.port, frame).delivered);

    ASSERT_EQ(g_seen.size(), 1u);
    const Seen &s = g_seen[0];
    EXPECT_EQ(s.cb_word, sim::ingress_marker(row.port));
    EXPECT_EQ(s.cb_word, 0x32620000u + 0x10u * static_cast<u32>(row.port - 1));
    Bytes expected = frame;
    // On the tagged profiles the driver puts 4 bytes after the two addresses, and the last of them
    // is the port: 4C 44 00 02 for port 2. All that follows moves back by 4.
    if (row.tagged)
        expected.insert(expected.begin() + 12, {0x4C, 0x44, 0x00, static_cast<u8>(row.port)});
    EXPECT_FRAME_EQ(expected, s.bytes);
    EXPECT_EQ(s.headroom, 0u);
    EXPECT_EQ(s.tailroom, 0u) << "data ends at the frame's end";
    EXPECT_EQ(s.mac, 0);
    // The network header mark is 14 on each profile, also where the switch tag has moved the rest
    // of the frame back.
    EXPECT_EQ(s.net, 14);
    u16 raw;
    // The protocol is compared as the two raw bytes at offset 12, without a change of byte order.
    // On a tagged profile these are the first two bytes of the tag.
    std::memcpy(&raw, expected.data() + 12, 2);
    EXPECT_EQ(s.protocol, raw);
}
INSTANTIATE_TEST_SUITE_P(
    Rows, ReceiveTest,
    ::testing::Values(RxRow{"standard_port_1", sim::Profile::Standard, 1, false},
                      RxRow{"standard_port_3", sim::Profile::Standard, 3, false},
                      RxRow{"single_port", sim::Profile::SinglePort, 1, false},
                      RxRow{"tagged_port_2", sim::Profile::TaggedIngress, 2, true},
                      RxRow{"tagged_bonding3_port_4", sim::Profile::TaggedIngressBonding3, 4,
                            true}),
    [](const auto &info) { return std::string(info.param.name); });

// One frame is consumed and two are passed on. The hook frees the first and the driver the others,
// so no buffer may be alive at the end.
TEST_F(SimTest, HookResultDecidesConsumedOrPassedOn) {
    const Bytes frame = sim::broadcast_frame(kOtherMac);
    g_hook_result = 1;
    EXPECT_EQ(gw().receive(2, frame).hook_result, 1u);
    g_hook_result = 0;
    gw().receive(2, frame);
    gw().receive(3, frame);
    EXPECT_EQ(gw().port(2).consumed, 1u);
    EXPECT_EQ(gw().port(2).to_stack, 1u);
    EXPECT_EQ(gw().port(3).to_stack, 1u);
    const sim::DriverCounters d = gw().driver();
    EXPECT_EQ(d.consumed, 1u);
    EXPECT_EQ(d.to_stack, 2u);
    EXPECT_EQ(host_kernel::skb_live_count(), 0u);
}

// A timer handler of the test's that sends a probe for port 1 and one for port 2.
void send_two_probes(u32) {
    send_probe(0x01, {}, sim::kProbeFlag, false);
    send_probe(0x02, {}, sim::kProbeFlag, false);
}

TEST_F(SimTest, SentFramesAndSwitchRequestsCarryTheContextThatMadeThem) {
    // The timer is a local of the test and must not be pending when the test ends. It is armed for
    // one tick each time and has fired by the time run(1) returns.
    timer_list cycle = {};
    init_timer_key(&cycle, 0, "cycle_timer", nullptr);
    timer_set_function(&cycle, send_two_probes, 0);
    mod_timer(&cycle, jiffies + 1);
    gw().run(1);
    mod_timer(&cycle, jiffies + 1);
    gw().run(1);
    send_probe(0x04); // process context

    const std::vector<sim::SentFrame> sent = gw().sent();
    ASSERT_EQ(sent.size(), 5u);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(sent[i].context.is_timer("cycle_timer")) << i;
    // The two probes of one run share a serial, which is what lets a reader of the log group the
    // frames by the run that sent them.
    EXPECT_EQ(sent[0].context.serial, sent[1].context.serial) << "one run, one serial";
    EXPECT_NE(sent[1].context.serial, sent[2].context.serial) << "the next run, another";
    EXPECT_EQ(sent[2].context.serial, sent[3].context.serial);
    EXPECT_EQ(sent[4].context.kind, host_kernel::ContextKind::Process);
    EXPECT_EQ(sent[3].tick, gw().ticks());

    // A request from inside the hook is tagged with the hook's entry, whose
    // verdict follows once the hook has returned.
    std::vector<std::string> order;
    // Both observers write to the same list, so it also shows that the request made inside the
    // hook comes before the hook's verdict.
    gw().switch_chip().set_request_observer([&](const sim::SwitchRequest &r) {
        order.push_back(host_kernel::context_text(r.context) + " #" +
                        std::to_string(r.context.serial) + ": request");
    });
    gw().set_verdict_observer([&](const sim::HookVerdict &v) {
        order.push_back(host_kernel::context_text(v.context) + " #" +
                        std::to_string(v.context.serial) + ": port " + std::to_string(v.port) +
                        (v.consumed() ? " consumed" : " passed on"));
    });
    g_hook_action = [&](sk_buff *) { mii_write(gw().phy_of(2), 0x3100); };
    g_hook_result = 1;
    gw().receive(3, sim::broadcast_frame(kOtherMac));
    g_hook_action = nullptr;
    g_hook_result = 0;
    gw().receive(4, sim::broadcast_frame(kOtherMac));
    // Made outside any handler, so it carries the process context, whose serial is 0.
    power_up(1);
    gw().switch_chip().set_request_observer({});
    gw().set_verdict_observer({});

    // Serials: the two cycle runs took 1 and 2, the hook calls 3 and 4.
    const std::vector<std::string> expected = {
        "receive hook #3: request", "receive hook #3: port 3 consumed",
        "receive hook #4: port 4 passed on", "process #0: request"};
    EXPECT_EQ(order, expected);
}

TEST_F(SimTest, VerdictWithoutAHookSaysTheStackGotTheFrame) {
    // With the slot empty the frame goes straight to the stack. A verdict is still reported, but
    // with hooked false and in the process context, because no hook was entered.
    set_hook(nullptr);
    std::vector<sim::HookVerdict> verdicts;
    gw().set_verdict_observer([&](const sim::HookVerdict &v) { verdicts.push_back(v); });
    const Bytes frame = sim::broadcast_frame(kOtherMac);
    gw().receive(2, frame);
    gw().set_verdict_observer({});
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_FALSE(verdicts[0].hooked);
    EXPECT_FALSE(verdicts[0].consumed());
    EXPECT_EQ(verdicts[0].port, 2);
    EXPECT_EQ(verdicts[0].context.kind, host_kernel::ContextKind::Process);
}

// Each case breaks one rule of who owns the buffer or may change it, and the driver must count
// exactly that breach and carry on.
TEST_F(SimTest, DriverCatchesAHookThatBreaksTheContract) {
    const Bytes frame = sim::broadcast_frame(kOtherMac);
    sk_buff *kept = nullptr;
    struct Case {
        const char *name;
        u32 result;
        std::function<void(sk_buff *)> action;
        // A pointer to a member, so each case can name the counter it expects to go up.
        std::uint64_t sim::DriverCounters::*counter;
    };
    const Case cases[] = {
        {"changed but passed on", 0, [](sk_buff *skb) { skb_data(skb)[20] ^= 0xFF; },
         &sim::DriverCounters::modified_passed},
        {"freed but passed on", 0, [](sk_buff *skb) { kfree_skb(skb); },
         &sim::DriverCounters::freed_but_passed},
        {"consumed but kept", 1, [&](sk_buff *skb) { kept = skb; },
         &sim::DriverCounters::consumed_not_freed},
    };
    // Unlike recording_hook this one never frees by itself, so the action alone decides whether
    // the buffer is freed, whatever the result says.
    set_hook([](sk_buff *skb) -> u32 {
        g_hook_action(skb);
        return g_hook_result;
    });
    for (const Case &c : cases) {
        gw().clear_counters();
        g_hook_result = c.result;
        g_hook_action = c.action;
        gw().receive(1, frame);
        EXPECT_EQ(gw().driver().*c.counter, 1u) << c.name;
    }
    EXPECT_EQ(host_kernel::skb_counters().double_frees, 0u) << "the driver did not free twice";
    // The driver leaves a buffer alone that the hook says it has consumed, so the test has to free
    // the one it kept.
    kfree_skb(kept);
    gw().clear_counters();
}

/* A frame the hook passed on counts as changed exactly when something of the
 * buffer differs from what the driver made: its bytes or any of its marks,
 * on the standard profile and on the tagged one, where the buffer holds the
 * frame with its switch tag. */
struct PassedOnRow {
    const char *name;
    sim::Profile profile;
    std::function<void(sk_buff *)> action;
    bool changed;
};
class PassedOnTest : public SimTest, public ::testing::WithParamInterface<PassedOnRow> {};

TEST_P(PassedOnTest, DriverTellsAChangedFrame) {
    const PassedOnRow &row = GetParam();
    // boot() makes the gateway anew with the row's profile, so the hook has to be put in place
    // once more.
    boot({.profile = row.profile});
    set_hook(recording_hook);
    g_hook_action = row.action;
    gw().receive(2, sim::broadcast_frame(kOtherMac));
    gw().receive(2, sim::broadcast_frame(kOtherMac)); /* the tagged room used a second time */
    g_hook_action = nullptr;
    EXPECT_EQ(gw().driver().to_stack, 2u);
    // Both frames get the same treatment and each must be judged by itself, hence 2 and not 1.
    EXPECT_EQ(gw().driver().modified_passed, row.changed ? 2u : 0u);
    gw().clear_counters();
}
const auto kChangeByte = [](sk_buff *skb) { skb_data(skb)[skb_len(skb) - 1] ^= 0x01; };
const auto kReadOnly = [](sk_buff *skb) {
    // volatile keeps the compiler from dropping the loop, so the bytes are really read.
    volatile u8 sum = 0;
    for (unsigned i = 0; i < skb_len(skb); ++i)
        sum = static_cast<u8>(sum + skb_data(skb)[i]);
    (void)skb_protocol(skb);
    (void)skb_cb_word(skb);
};
// The last row writes back the values that were already there and must not count as a change: the
// driver compares contents and does not watch for writes. The tagged rows change a byte at either
// end, so the comparison must cover the whole buffer.
INSTANTIATE_TEST_SUITE_P(
    Rows, PassedOnTest,
    ::testing::Values(
        PassedOnRow{"read_only", sim::Profile::Standard, kReadOnly, false},
        PassedOnRow{"read_only_tagged", sim::Profile::TaggedIngress, kReadOnly, false},
        PassedOnRow{"last_byte", sim::Profile::Standard, kChangeByte, true},
        PassedOnRow{"last_byte_tagged", sim::Profile::TaggedIngress, kChangeByte, true},
        PassedOnRow{"first_byte_tagged", sim::Profile::TaggedIngress,
                    [](sk_buff *skb) { skb_data(skb)[0] ^= 0x80; }, true},
        PassedOnRow{"protocol", sim::Profile::Standard,
                    [](sk_buff *skb) { skb_set_protocol(skb, 0x0008); }, true},
        PassedOnRow{"network_header", sim::Profile::Standard,
                    [](sk_buff *skb) { skb_set_network_header(skb, 18); }, true},
        PassedOnRow{"control_block", sim::Profile::TaggedIngress,
                    [](sk_buff *skb) { host_kernel::set_cb_word(skb, skb_cb_word(skb) ^ 1); },
                    true},
        PassedOnRow{
            "platform_flags", sim::Profile::Standard,
            [](sk_buff *skb) { skb_set_platform_flags(skb, skb_platform_flags(skb) ^ 0x10); },
            true},
        PassedOnRow{"same_value_written_back", sim::Profile::TaggedIngress,
                    [](sk_buff *skb) {
                        skb_set_protocol(skb, skb_protocol(skb));
                        skb_data(skb)[3] = skb_data(skb)[3];
                    },
                    false}),
    [](const auto &info) { return std::string(info.param.name); });

/* ---- switch ------------------------------------------------------------------------------ */

struct SwitchRow {
    const char *name;
    int hook, sub;
    u32 cmd, phy, reg, value;
    int result;
    // On success the switch may have replaced these two words; on failure they must be what was
    // sent.
    u32 phy_out, value_out; // record words 2 and 4 afterwards
};
class SwitchRequestTest : public SimTest, public ::testing::WithParamInterface<SwitchRow> {};

TEST_P(SwitchRequestTest, AnswersAndLogsTheRecord) {
    const SwitchRow &row = GetParam();
    const Request r = request(row.cmd, row.phy, row.reg, row.value, row.hook, row.sub);
    EXPECT_EQ(r.result, row.result);
    EXPECT_EQ(r.words[2], row.phy_out);
    EXPECT_EQ(r.words[4], row.value_out);

    const std::vector<sim::SwitchRequest> log = gw().switch_chip().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].hook_id, row.hook);
    EXPECT_EQ(log[0].cmd(), row.cmd);
    EXPECT_EQ(log[0].phy_addr(), row.phy);
    // The log keeps the record twice, as it came in and as it went back. One copy would lose the
    // request, since the answer is written over it.
    EXPECT_EQ(log[0].value(), row.value) << "logged as received";
    EXPECT_EQ(log[0].out[4], row.value_out) << "and as returned";
    EXPECT_EQ(log[0].result, row.result);
    EXPECT_EQ(log[0].when, jiffies);
}
// The PHY of switch port n is n + 7, so port 2 gives 9 and port 8 gives 15. The lookups that fail
// start with 77 in the PHY word to show that it is left alone. A write returns its value word
// whole, even though just the low 16 bits are stored.
INSTANTIATE_TEST_SUITE_P(
    Rows, SwitchRequestTest,
    ::testing::Values(
        SwitchRow{"lookup_port_2", 23, 0, 25, 0, 0, 2, 0, 9, 2},
        SwitchRow{"lookup_port_8", 23, 0, 25, 0, 0, 8, 0, 15, 8},
        SwitchRow{"lookup_port_0", 23, 0, 25, 77, 0, 0, -1, 77, 0},
        SwitchRow{"lookup_port_9", 23, 0, 25, 77, 0, 9, -1, 77, 9},
        SwitchRow{"read_bmcr", 23, 0, 0, 9, 0, 0, 0, 9, 0x3100},
        SwitchRow{"read_bmsr", 23, 0, 0, 9, 1, 0, 0, 9, 0x7809},
        SwitchRow{"read_phy_65535", 23, 0, 0, 65535, 0, 5, -1, 65535, 5},
        SwitchRow{"read_register_32", 23, 0, 0, 9, 32, 5, -1, 9, 5},
        SwitchRow{"write_keeps_low_16_bits", 23, 0, 1, 9, 4, 0xABCD1234, 0, 9, 0xABCD1234},
        SwitchRow{"write_phy_65535", 23, 0, 1, 65535, 0, 0xFFFFFFFF, -1, 65535, 0xFFFFFFFF},
        SwitchRow{"shutdown_notice", 23, 0, 17, 0, 0, 0, 0, 0, 0},
        SwitchRow{"unknown_command", 23, 0, 5, 0, 0, 0, -1, 0, 0},
        SwitchRow{"other_hook", 22, 0, 25, 0, 0, 2, -1, 0, 2},
        SwitchRow{"other_sub", 23, 1, 25, 0, 0, 2, -1, 0, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// Unlogged and unobserved, a request is served in place: the same answer,
// nothing kept but the count.
TEST_P(SwitchRequestTest, AnswersTheSameUnlogged) {
    const SwitchRow &row = GetParam();
    // No log and no observer, so the switch can work on the caller's record itself. The same table
    // must give the same answers as on the logged path.
    gw().switch_chip().set_log_limit(0);
    const std::uint64_t before = gw().switch_chip().requests_served();
    const Request r = request(row.cmd, row.phy, row.reg, row.value, row.hook, row.sub);
    EXPECT_EQ(r.result, row.result);
    EXPECT_EQ(r.words[2], row.phy_out);
    EXPECT_EQ(r.words[4], row.value_out);
    EXPECT_TRUE(gw().switch_chip().requests().empty());
    EXPECT_EQ(gw().switch_chip().requests_served(), before + 1);
}

TEST_F(SimTest, WriteStoresTheLowHalfOfTheValue) {
    request(sim::kSwitchMiiWrite, 9, 4, 0xABCD1234);
    EXPECT_EQ(gw().switch_chip().reg(9, 4), 0x1234);
    EXPECT_EQ(request(sim::kSwitchMiiRead, 9, 4, 0).words[4], 0x1234u);
    EXPECT_EQ(gw().switch_chip().shutdown_notices(), 0u);
    request(sim::kSwitchShutdownNotice, 0, 0, 0);
    EXPECT_EQ(gw().switch_chip().shutdown_notices(), 1u);
}

// The test follows port 2's PHY, address 9, through power-down, a restart of auto-negotiation and
// a reset.
TEST_F(SimTest, ControlRegisterBitsActAsOnAPhy) {
    sim::SwitchChip &sw = gw().switch_chip();
    mii_write(9, 0x3900); // power down port 2's PHY
    EXPECT_TRUE(sw.powered_down(9));
    EXPECT_FALSE(gw().link_up(2));
    EXPECT_TRUE(gw().link_up(1));
    EXPECT_EQ(sw.reg(9, 0), 0x3900);

    // 0x0200 is a command and not a state: the register reads 0x3100 afterwards, and only the
    // counter shows that the restart was asked for.
    mii_write(9, 0x3100 | 0x0200); // power up and restart auto-negotiation
    EXPECT_TRUE(gw().link_up(2));
    EXPECT_EQ(sw.reg(9, 0), 0x3100) << "restart-AN clears itself";
    EXPECT_EQ(sw.phy_stats(9).an_restarts, 1u);

    sw.set_reg(9, 4, 0x0101);
    // The low half has every bit set, among them reset, power-down and restart. Only the reset
    // takes effect: the link is up afterwards and an_restarts stays at 1.
    mii_write(9, 0xFFFFFFFF); // reset wins over power-down written with it
    EXPECT_EQ(sw.reg(9, 0), 0x3100);
    EXPECT_EQ(sw.reg(9, 4), 0x0000) << "reset restores every register";
    EXPECT_EQ(sw.phy_stats(9).resets, 1u);
    EXPECT_EQ(sw.phy_stats(9).an_restarts, 1u);
    EXPECT_TRUE(gw().link_up(2));
}

TEST_F(SimTest, FailureInjectionPerCommand) {
    sim::SwitchChip &sw = gw().switch_chip();
    // Arms a failure for the next two reads. It is counted per command, so the lookup in between
    // goes through, and the third read works again.
    sw.fail_next(sim::kSwitchMiiRead, 2);
    EXPECT_EQ(request(sim::kSwitchMiiRead, 9, 0, 5).result, -1);
    const Request failed = request(sim::kSwitchMiiRead, 9, 0, 5);
    EXPECT_EQ(failed.result, -1);
    EXPECT_EQ(failed.words[4], 5u) << "a failed request leaves the record alone";
    EXPECT_EQ(request(sim::kSwitchPortToPhy, 0, 0, 2).result, 0) << "other commands unaffected";
    EXPECT_EQ(request(sim::kSwitchMiiRead, 9, 0, 5).words[4], 0x3100u);

    // Stays in force until it is switched off, for any number of writes.
    sw.fail_all(sim::kSwitchMiiWrite, true);
    mii_write(9, 0x3900);
    mii_write(9, 0x3900);
    EXPECT_TRUE(gw().link_up(2)) << "failed writes change nothing";
    sw.fail_all(sim::kSwitchMiiWrite, false);
    mii_write(9, 0x3900);
    EXPECT_FALSE(gw().link_up(2));

    std::vector<int> results;
    for (const sim::SwitchRequest &r : sw.requests())
        results.push_back(r.result);
    // Two failed reads, the lookup, the read that worked, two failed writes and the last write.
    // Failed requests are logged as well, in their place.
    EXPECT_EQ(results, (std::vector<int>{-1, -1, 0, 0, -1, -1, 0}));
}

/* Everything a reset puts back, as the switch's public members show it: every
 * register and counter of every PHY, the port map, the shutdown notices, the
 * log, and (by a request of each command) no failure armed. */
struct SwitchImage {
    std::vector<u16> regs;
    std::vector<std::uint64_t> stats;
    std::vector<int> port_phy;
    std::uint64_t notices = 0;
    std::size_t logged = 0;
    std::vector<int> results;
    bool operator==(const SwitchImage &) const = default;
};

SwitchImage image_of(sim::SwitchChip &sw) {
    SwitchImage im;
    for (int phy = 0; phy < sim::kPhyAddresses; phy++) {
        for (int reg = 0; reg < sim::kMiiRegisters; reg++)
            im.regs.push_back(sw.reg(phy, reg));
        const sim::PhyStats st = sw.phy_stats(phy);
        im.stats.insert(im.stats.end(), {st.reads, st.writes, st.an_restarts, st.resets});
    }
    // Starts at 0 and ends one past the last port, so the numbers outside the map are part of the
    // image too.
    for (int port = 0; port <= sim::kMaxSwitchPorts + 1; port++)
        im.port_phy.push_back(sw.phy_of_switch_port(port));
    im.notices = sw.shutdown_notices();
    // Read before the requests below, which would be logged themselves.
    im.logged = sw.requests().size();
    /* Taken last: these requests change the statistics read above. */
    for (const u32 cmd : {sim::kSwitchMiiRead, sim::kSwitchMiiWrite, sim::kSwitchShutdownNotice,
                          sim::kSwitchPortToPhy}) {
        std::array<u32, 9> words{cmd, 0, 9, 5, cmd == sim::kSwitchPortToPhy ? 2u : 0x1234u};
        // An armed failure cannot be read from outside, so one request of each command is made and
        // its result kept. This uses failures up and changes the switch, so an image can be taken
        // only once per state.
        im.results.push_back(sw.dispatch(sim::kSwitchHookId, sim::kSwitchHookSub, words.data()));
    }
    return im;
}

int switch_request(sim::SwitchChip &sw, u32 cmd, u32 phy, u32 reg, u32 value) {
    std::array<u32, 9> words{cmd, 0, phy, reg, value};
    return sw.dispatch(sim::kSwitchHookId, sim::kSwitchHookSub, words.data());
}

struct TouchRow {
    const char *name;
    std::function<void(sim::SwitchChip &)> touch;
};
// Works on switches of its own and needs no gateway.
class SwitchResetTest : public ::testing::TestWithParam<TouchRow> {};

// A reset of a switch nothing changed since the previous one is skipped;
// after any change it gives the switch a new one has, whatever was changed
// and whether the resets before it were skipped or made.
TEST_P(SwitchResetTest, AfterAnyChangeGivesThePowerOnSwitch) {
    // A new switch is the measure, so the test holds no list of power-on values.
    sim::SwitchChip fresh;
    const SwitchImage power_on = image_of(fresh);

    sim::SwitchChip changed;
    changed.set_log_limit(8);
    GetParam().touch(changed);
    // Guards the row itself: if its change did not show in the image, the comparison after the
    // reset would pass for nothing.
    ASSERT_NE(image_of(changed), power_on) << "the row changes nothing a reset puts back";

    sim::SwitchChip sw;
    // Gives the switch a log, so that the requests of a row are kept and the reset has to empty
    // it.
    sw.set_log_limit(8);
    sw.power_on_reset(); /* nothing changed since it was made: skipped */
    GetParam().touch(sw);
    sw.power_on_reset();
    EXPECT_EQ(image_of(sw), power_on);
    // This reset has real work to do and the next one has none. A switch that wrongly took itself
    // for unchanged here would keep the traces of image_of's requests.
    sw.power_on_reset(); /* image_of's requests changed it */
    sw.power_on_reset(); /* and now nothing did */
    EXPECT_EQ(image_of(sw), power_on) << "after a second reset in a row";
}
INSTANTIATE_TEST_SUITE_P(
    Rows, SwitchResetTest,
    ::testing::Values(
        TouchRow{"mii_write",
                 [](sim::SwitchChip &sw) {
                     switch_request(sw, sim::kSwitchMiiWrite, 9, sim::kMiiBmcr, 0x3900);
                 }},
        TouchRow{"mii_read_counts",
                 [](sim::SwitchChip &sw) { switch_request(sw, sim::kSwitchMiiRead, 3, 1, 0); }},
        TouchRow{
            "shutdown_notice",
            [](sim::SwitchChip &sw) { switch_request(sw, sim::kSwitchShutdownNotice, 0, 0, 0); }},
        TouchRow{"logged_lookup",
                 [](sim::SwitchChip &sw) { switch_request(sw, sim::kSwitchPortToPhy, 0, 0, 3); }},
        TouchRow{"set_reg", [](sim::SwitchChip &sw) { sw.set_reg(30, 31, 0xBEEF); }},
        /* PHYs other than image_of's 9, the first and the last address among
         * them, by write, by read (counts) and by a PHY reset (counts). */
        TouchRow{"several_phys",
                 [](sim::SwitchChip &sw) {
                     switch_request(sw, sim::kSwitchMiiWrite, 0, 4, 0x01E1);
                     switch_request(sw, sim::kSwitchMiiRead, 17, 0, 0);
                     switch_request(sw, sim::kSwitchMiiWrite, 31, sim::kMiiBmcr,
                                    sim::kBmcrPowerDown);
                     sw.set_reg(12, 2, 0x0141);
                 }},
        TouchRow{"phy_reset_write",
                 [](sim::SwitchChip &sw) {
                     switch_request(sw, sim::kSwitchMiiWrite, 20, 7, 0x2001);
                     switch_request(sw, sim::kSwitchMiiWrite, 20, sim::kMiiBmcr, sim::kBmcrReset);
                 }},
        TouchRow{"port_map", [](sim::SwitchChip &sw) { sw.set_phy_of_switch_port(4, 20); }},
        TouchRow{"fail_next", [](sim::SwitchChip &sw) { sw.fail_next(sim::kSwitchMiiRead, 1); }},
        TouchRow{"fail_all",
                 [](sim::SwitchChip &sw) { sw.fail_all(sim::kSwitchPortToPhy, true); }}),
    [](const auto &info) { return std::string(info.param.name); });

struct MapRow {
    const char *name;
    sim::Config cfg;
    int lan_port;
    int phy;
};
class PortMapTest : public SimTest, public ::testing::WithParamInterface<MapRow> {};

TEST_P(PortMapTest, PhyOfTheSwitchPortCarriesTheLink) {
    boot(GetParam().cfg);
    set_hook(recording_hook);
    const int lan_port = GetParam().lan_port;
    EXPECT_EQ(gw().phy_of(lan_port), GetParam().phy);
    // Powers down the PHY the row expects. Exactly one link may go, that of the row's port, which
    // proves the mapping by its effect and not just by what phy_of() says.
    mii_write(GetParam().phy, 0x3900);
    for (int p = 1; p <= gw().port_count(); ++p)
        EXPECT_EQ(gw().link_up(p), p != lan_port) << "port " << p;
}
// Reversed, LAN port p of n is switch port n + 1 - p. Of 4 ports, port 1 becomes switch port 4
// with PHY 11; of 6 it becomes 6 with PHY 13; of 8, port 2 becomes 7 with PHY 14.
INSTANTIATE_TEST_SUITE_P(
    Rows, PortMapTest,
    ::testing::Values(
        MapRow{"port_1", {.ports = 4}, 1, 8}, MapRow{"port_2", {.ports = 4}, 2, 9},
        MapRow{"reverse_port_1", {.ports = 4, .port_reverse = true}, 1, 11},
        MapRow{"reverse_port_3", {.ports = 4, .port_reverse = true}, 3, 9},
        MapRow{"reverse_port_4", {.ports = 4, .port_reverse = true}, 4, 8},
        MapRow{"reverse_six_ports", {.ports = 6, .port_reverse = true}, 1, 13},
        MapRow{"reverse_eight_ports", {.eight_port = true, .port_reverse = true}, 2, 14}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, PortMapIsConfigurable) {
    gw().switch_chip().set_phy_of_switch_port(3, 20);
    EXPECT_EQ(request(sim::kSwitchPortToPhy, 0, 0, 3).words[2], 20u);
    // -1 takes the port out of the map, and the lookup then fails just as it does for a port that
    // does not exist.
    gw().switch_chip().set_phy_of_switch_port(3, -1);
    EXPECT_EQ(request(sim::kSwitchPortToPhy, 0, 0, 3).result, -1);
    EXPECT_FALSE(gw().link_up(3)) << "a port without a PHY has no link";
}

/* ---- layout, SoC and flash ---------------------------------------------------------------- */

TEST_F(SimTest, LayoutGlobalsFollowTheConfig) {
    boot({.ports = 2, .operator_edition = true});
    EXPECT_EQ(gw().port_count(), 2);
    const std::array<s8, 6> map = gw().port_map();
    // The map has six entries, and those without a port hold -1; two ports leave four of them.
    EXPECT_EQ(std::count(map.begin(), map.end(), -1), 4);
    EXPECT_NE(ZORSUPPORT_VESKO_VAL, 0);
    EXPECT_EQ(ZORSUPPORT_MULTI_SWITCH_EXT_VAL, 0);
    gw().set_eight_port(true);
    EXPECT_EQ(gw().port_count(), 8);
    // A gateway already exists here, yet this one throws invalid_argument and the next
    // logic_error, so the config is checked before the rule of one gateway at a time.
    EXPECT_THROW(sim::Gateway({.ports = 7}), std::invalid_argument);
    EXPECT_THROW(sim::Gateway(), std::logic_error) << "one gateway at a time";
}

// The port count is the map's entries in use, wherever they are in it, and
// follows the map as it is now, not as it was at boot.
struct PortCountRow {
    const char *name;
    std::array<s8, 6> map;
    int ports;
};
class PortCountTest : public SimTest, public ::testing::WithParamInterface<PortCountRow> {};

TEST_P(PortCountTest, CountsTheEntriesInUse) {
    boot({.port_map = GetParam().map});
    EXPECT_EQ(gw().port_count(), GetParam().ports);
    gw().set_port_map({-1, -1, -1, -1, -1, -1});
    EXPECT_EQ(gw().port_count(), 0);
    gw().set_port_map(GetParam().map);
    EXPECT_EQ(gw().port_count(), GetParam().ports);
    // With the eight-port layout on, the count is 8 whatever the map holds, even when no entry of
    // it is in use.
    gw().set_eight_port(true);
    EXPECT_EQ(gw().port_count(), 8);
}
INSTANTIATE_TEST_SUITE_P(Maps, PortCountTest,
                         ::testing::Values(PortCountRow{"none", {-1, -1, -1, -1, -1, -1}, 0},
                                           PortCountRow{"first_four", {0, 1, 2, 3, -1, -1}, 4},
                                           PortCountRow{"all_six", {0, 1, 2, 3, 4, 5}, 6},
                                           PortCountRow{"holes", {0, -1, 2, -1, 4, -1}, 3},
                                           PortCountRow{"last_only", {-1, -1, -1, -1, -1, 5}, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ProfileRow {
    const char *name;
    sim::Profile profile;
    bool family_5;
    u32 bonding;
    // The strap register holds these two bits twice, and its bit 3 says which pair counts.
    bool strap_a, strap_b; // in the bank bit 3 selects
};
class SocProfileTest : public SimTest, public ::testing::WithParamInterface<ProfileRow> {};

TEST_P(SocProfileTest, RegistersDescribeTheProfile) {
    const ProfileRow &row = GetParam();
    boot({.profile = row.profile});
    // Each register is read once into a local, because the last check wants exactly three reads.
    const u32 chip = soc_read32(0xBFB00064);
    const u32 bonding = soc_read32(0xBFB000F8);
    const u32 strap = soc_read32(0xBFBF8214);
    const bool bank1 = strap & (1u << 3);
    EXPECT_EQ(chip >> 16 == 0x0005, row.family_5);
    EXPECT_EQ(bonding & 0x3, row.bonding);
    // Bit 5 or 1 and, on the next line, bit 6 or 2: the higher one if bit 3 is set, the lower one
    // if not.
    EXPECT_EQ((strap & (bank1 ? 1u << 5 : 1u << 1)) != 0, row.strap_a);
    EXPECT_EQ((strap & (bank1 ? 1u << 6 : 1u << 2)) != 0, row.strap_b);
    EXPECT_EQ(gw().soc().reads(), 3u);
}
INSTANTIATE_TEST_SUITE_P(
    Rows, SocProfileTest,
    ::testing::Values(ProfileRow{"standard", sim::Profile::Standard, false, 2, false, true},
                      ProfileRow{"single_port", sim::Profile::SinglePort, true, 2, false, true},
                      ProfileRow{"tagged", sim::Profile::TaggedIngress, true, 2, true, false},
                      ProfileRow{"tagged_b3", sim::Profile::TaggedIngressBonding3, true, 3, true,
                                 false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, SocCountsEveryRegisterRead) {
    soc_read32(0xBFB00064);
    soc_read32(0xBFB00064);
    // A read of an address the model does not know is still answered and goes into the total as
    // well as into unknown_reads.
    soc_read32(0x12345678);
    EXPECT_EQ(gw().soc().reads(), 3u);
    EXPECT_EQ(gw().soc().reads_of(0xBFB00064), 2u);
    EXPECT_EQ(gw().soc().unknown_reads(), 1u);
}

/* Each register and each unknown address has a count of its own: read a
 * different number of times each, every count comes out as read, and
 * clearing clears all of them. */
TEST_F(SimTest, SocCountsReadsPerAddress) {
    struct Row {
        u32 addr;
        std::uint64_t reads;
    };
    // Each address is read a different number of times, so two counts that were swapped or shared
    // would show. The last two addresses are unknown ones close to known registers, to catch a
    // match that is too wide.
    const std::vector<Row> rows = {
        {sim::kRegBonding, 1}, {sim::kRegChip, 2}, {sim::kRegStrap, 3}, {sim::kRegFlashA, 4},
        {sim::kRegFlashB, 5},  {0x12345678, 6},    {0xBFB00068, 7},     {sim::kRegStrap + 4, 8}};
    std::uint64_t total = 0;
    for (const Row &r : rows) {
        for (std::uint64_t i = 0; i < r.reads; ++i)
            soc_read32(r.addr);
        total += r.reads;
    }
    for (const Row &r : rows)
        EXPECT_EQ(gw().soc().reads_of(r.addr), r.reads) << std::hex << r.addr;
    EXPECT_EQ(gw().soc().reads_of(0x0BADF00D), 0u);
    EXPECT_EQ(gw().soc().reads(), total);
    // The three unknown addresses were read 6, 7 and 8 times; the five registers before them must
    // not be in this sum.
    EXPECT_EQ(gw().soc().unknown_reads(), 6u + 7u + 8u);
    gw().soc().clear_read_counts();
    for (const Row &r : rows)
        EXPECT_EQ(gw().soc().reads_of(r.addr), 0u) << std::hex << r.addr;
    EXPECT_EQ(gw().soc().reads(), 0u);
    EXPECT_EQ(gw().soc().unknown_reads(), 0u);
}

struct FlashRow {
    const char *name;
    sim::FlashType type;
    bool serial; // 0xBFA10114 bit 1 clear and 0xBFA1155C bit 2 set
    bool nand_reader;
};
class FlashTest : public SimTest, public ::testing::WithParamInterface<FlashRow> {};

// The test finds the reader from the two registers as the row describes it, then reads the address
// back through that reader.
TEST_P(FlashTest, StationMacIsWhereTheReaderLooks) {
    const FlashRow &row = GetParam();
    boot({.flash = row.type, .station_mac = kOtherMac});
    const bool serial =
        !(soc_read32(0xBFA10114) & (1u << 1)) && (soc_read32(0xBFA1155C) & (1u << 2));
    EXPECT_EQ(serial, row.serial);
    EXPECT_EQ(velnand_read_byte != nullptr, row.nand_reader);

    const nand_read_fn reader = row.serial ? ReadSPIByte : velnand_read_byte;
    // The flash type None has neither a serial reader nor a NAND one, so there is nothing to read
    // and the row ends here.
    if (reader == nullptr)
        return;
    sim::Mac mac;
    // The six bytes of the address start at offset 0xFF48 from the flash base, first byte first.
    for (u32 i = 0; i < 6; ++i)
        mac[i] = reader(flash_base + 0xFF48 + i, 0);
    EXPECT_EQ(mac, kOtherMac);
    EXPECT_EQ(reader(flash_base + 0xFF48 + 6, 0), 0xFF) << "erased flash around it";
    const auto reads = gw().soc().flash_reads();
    // Six bytes of the address and the one after it, each logged with the reader that fetched it.
    ASSERT_EQ(reads.size(), 7u);
    EXPECT_EQ(reads[0].reader,
              row.serial ? sim::FlashRead::Reader::Spi : sim::FlashRead::Reader::Nand);
}
INSTANTIATE_TEST_SUITE_P(Rows, FlashTest,
                         ::testing::Values(FlashRow{"spi", sim::FlashType::Spi, true, false},
                                           FlashRow{"nand", sim::FlashType::Nand, false, true},
                                           FlashRow{"none", sim::FlashType::None, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- the fixture's own checks ---------------------------------------------------------------- */

GatewayTest *g_fixture;

TEST_F(SimTest, FixtureReportsLeaksAndBadFrees) {
    g_fixture = this;
    sk_buff *leak = host_kernel::make_skb(sim::broadcast_frame(kOtherMac));
    // The macro catches the failure the check reports and fails only if there is none or its text
    // is different. The buffer is freed next, and the second check, made without the macro, then
    // has to pass.
    EXPECT_NONFATAL_FAILURE(g_fixture->check_kernel_clean(), "packet buffers still alive");
    kfree_skb(leak);
    g_fixture->check_kernel_clean();
}

} // namespace
