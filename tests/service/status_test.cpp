/* status_test.cpp - the ports' status as the gateway's power changes tell
 * it (state, why, since, the one recovery timer's reopen time, counts per
 * loop kind), the status file's JSON and the metric families built from it. */
#include "metrics.hpp"
#include "status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace loopdetectd {
namespace {

using linux_backend::Context;
using linux_backend::PowerChange;

// A shutdown from the receive path: the port goes down, with the port the probe was sent from and
// the port it came in on. The board derives the loop kind from these two numbers.
PowerChange loop(unsigned port, unsigned probe, unsigned ingress) {
    return {port, true, Context::Receive, probe, ingress, "line"};
}
// A change through the control file can go either way, so the caller gives the direction. It has
// no probe port, which is what leaves the board without a detection to record.
PowerChange by_hand(unsigned port, bool down) {
    return {port, down, Context::ControlFile, std::nullopt, 0, "line"};
}
// The recovery timer only opens ports in these tests, so the direction is fixed to up.
PowerChange recovery(unsigned port) {
    return {port, false, Context::Timer, std::nullopt, 0, "line"};
}

class StatusBoardTest : public testing::Test {
  protected:
    // The board is new for each test, with all four ports starting at time 100.0. Its port numbers
    // count from 1, so lan3 is port(3) but element 2 of the JSON array.
    void SetUp() override { board.start({"lan1", "lan2", "lan3", "lan4"}, 100.0); }
    StatusBoard board;
};

TEST_F(StatusBoardTest, StartsUpWithZeroCounts) {
    for (const PortStatus &s : board.ports()) {
        EXPECT_EQ(s.state, PortState::Up);
        EXPECT_EQ(s.since, 100.0);
        // at() throws for a key that is not there, so this also requires the count for the kind to
        // exist from the start and not to appear with the first shutdown.
        EXPECT_EQ(s.shutdowns.at("2"), 0u);
        EXPECT_FALSE(s.reopens_at);
    }
    EXPECT_EQ(board.port(3).interface, "lan3");
    EXPECT_EQ(board.summary(), "4 ports, no loop");
}

TEST_F(StatusBoardTest, LoopShutsWithWhyAndReopenTimeThenRecoveryCountsIt) {
    board.power_changed(loop(3, 2, 3), 110.0, 112.0);
    // The reference is kept across the recovery below, so the later checks see the board's own
    // entry change. A copy would still show the port as shut.
    const PortStatus &s = board.port(3);
    EXPECT_EQ(s.state, PortState::Shut);
    // The probe left port 2 and came in on port 3, so the kind is "2". When both are the same
    // port, as in OwnProbeIsLoopTypeOne, it is "1".
    EXPECT_EQ(s.loop_kind, "2");
    EXPECT_EQ(s.probe_port, 2u);
    EXPECT_EQ(s.ingress_port, 3u);
    EXPECT_EQ(s.since, 110.0);
    EXPECT_EQ(s.reopens_at, 112.0);
    EXPECT_EQ(s.last_detection, 110.0);
    EXPECT_EQ(s.shutdowns.at("2"), 1u);
    EXPECT_EQ(board.summary(), "4 ports, 1 shut by a loop (lan3)");

    board.power_changed(recovery(3), 112.0, std::nullopt);
    EXPECT_EQ(s.state, PortState::Up);
    EXPECT_FALSE(s.reopens_at);
    EXPECT_FALSE(s.probe_port);
    // The recovery itself carries no loop kind. The board has to count it under the kind that shut
    // the port, so it must still know that kind when the reopening arrives.
    EXPECT_EQ(s.reopenings.at("2"), 1u);
    EXPECT_EQ(s.last_detection, 110.0) << "kept after reopening";
}

TEST_F(StatusBoardTest, OwnProbeIsLoopTypeOne) {
    board.power_changed(loop(1, 1, 1), 105.0, 107.0);
    EXPECT_EQ(board.port(1).loop_kind, "1");
    EXPECT_EQ(board.port(1).shutdowns.at("1"), 1u);
}

/* One recovery timer for every port: a later shutdown moves the earlier
 * port's reopen time; a port put to sleep has none. */
TEST_F(StatusBoardTest, LaterShutdownMovesEveryShutPortsReopenTime) {
    board.power_changed(loop(3, 2, 3), 110.0, 112.0);
    // The third argument is when the shared timer will fire after this change. Port 1 is asleep
    // and takes no time from it, but port 3, shut until 112.0, now waits until 113.0, and the next
    // loop moves it on to 114.5.
    board.power_changed(by_hand(1, true), 111.0, 113.0);
    EXPECT_EQ(board.port(1).state, PortState::Asleep);
    EXPECT_EQ(board.port(1).loop_kind, "manual");
    EXPECT_FALSE(board.port(1).reopens_at);
    EXPECT_FALSE(board.port(1).last_detection) << "closing by hand is no detection";
    EXPECT_EQ(board.port(3).reopens_at, 113.0);
    board.power_changed(loop(4, 4, 4), 112.5, 114.5);
    EXPECT_EQ(board.port(3).reopens_at, 114.5);
    EXPECT_EQ(board.summary(), "4 ports, 2 shut by a loop (lan3, lan4), 1 asleep (lan1)");

    board.set_reopen_time(120.0); /* as read from the timer */
    EXPECT_EQ(board.port(3).reopens_at, 120.0);
    EXPECT_EQ(board.port(4).reopens_at, 120.0);
    EXPECT_FALSE(board.port(1).reopens_at);

    // The port is opened by hand, and the count goes under "manual", the kind it was closed with.
    board.power_changed(by_hand(1, false), 113.0, std::nullopt);
    EXPECT_EQ(board.port(1).state, PortState::Up);
    EXPECT_EQ(board.port(1).reopenings.at("manual"), 1u);
}

TEST_F(StatusBoardTest, PortOutsideTheBoardIsIgnored) {
    // Ports are numbered from 1, so 0 is outside the board just as 9 is. Both changes must leave
    // every port as it was, not reach past either end of the list.
    board.power_changed(loop(9, 2, 9), 110.0, 112.0);
    board.power_changed(loop(0, 2, 0), 110.0, 112.0);
    EXPECT_EQ(board.summary(), "4 ports, no loop");
}

TEST_F(StatusBoardTest, StatusJsonCarriesWhyOnlyForShutPorts) {
    board.power_changed(loop(3, 2, 3), 110.0, 112.0);
    // The JSON is parsed back so that the order of keys and the spacing do not matter to the test.
    const auto j = nlohmann::json::parse(
        status_json({"0.1", 42, 100.0, "/etc/c", "/run/l", "02:00:00:00:00:01"}, board.ports()));
    EXPECT_EQ(j["daemon"]["pid"], 42);
    ASSERT_EQ(j["ports"].size(), 4u);
    const auto &p3 = j["ports"][2];
    EXPECT_EQ(p3["state"], "shut");
    EXPECT_EQ(p3["shut_by"],
              (nlohmann::json{{"loop_type", "2"}, {"probe_port", 2}, {"ingress_port", 3}}));
    EXPECT_EQ(p3["reopens_at"], 112.0);
    // shut_by is left out for an open port, while reopens_at stays in as null. The document is
    // const, and its [] may not be used on a missing key, hence contains() here.
    EXPECT_FALSE(j["ports"][0].contains("shut_by"));
    EXPECT_TRUE(j["ports"][0]["reopens_at"].is_null());
}

/* The daemon's own view of a port: gone, or a reopening that did not take.
 * Each row sets port 3 so and checks the summary, the status file and the
 * metrics say it, and that the other ports are untouched. */
struct PresenceCase {
    const char *name;
    bool present, reopen_failed;
    const char *summary;
};

// Lets gtest print a case by its name instead of dumping the bytes of the struct.
std::ostream &operator<<(std::ostream &os, const PresenceCase &c) {
    return os << c.name;
}

// StatusBoardTest already derives from testing::Test, so only the parameter interface is mixed in;
// TestWithParam would bring a second Test base.
class PresenceTest : public StatusBoardTest, public ::testing::WithParamInterface<PresenceCase> {};

TEST_P(PresenceTest, ShownInSummaryStatusAndMetrics) {
    const PresenceCase &c = GetParam();
    // Port 3 is shut first in every case, so the summary must report the loop and the presence
    // side by side, not one in place of the other.
    board.power_changed(loop(3, 2, 3), 110.0, 112.0);
    board.set_presence(3, c.present, c.reopen_failed);
    board.set_presence(9, false, true); /* outside the board: ignored */
    EXPECT_EQ(board.summary(), c.summary);

    const auto j = nlohmann::json::parse(
        status_json({"0.1", 42, 100.0, "/etc/c", "/run/l", "02:00:00:00:00:01"}, board.ports()));
    EXPECT_EQ(j["ports"][2]["present"], c.present);
    EXPECT_EQ(j["ports"][2]["reopen_failed"], c.reopen_failed);
    EXPECT_EQ(j["ports"][0]["present"], true);
    EXPECT_EQ(j["ports"][0]["reopen_failed"], false);

    const auto families = build_metrics("0.1", board.ports(), 100.0);
    // Returns the first sample that carries the port's label, which suits families with one sample
    // per port. A port that is not found fails the test and gives -1, a value neither gauge takes.
    const auto value = [&](const std::string &name, const std::string &port) {
        for (const auto &f : families)
            if (f.name == name)
                for (const auto &m : f.metric)
                    for (const auto &l : m.label)
                        if (l.name == "port" && l.value == port)
                            return m.gauge.value;
        ADD_FAILURE() << name << " port " << port;
        return -1.0;
    };
    EXPECT_EQ(value("loopdetect_port_present", "3"), c.present ? 1 : 0);
    EXPECT_EQ(value("loopdetect_port_reopen_failed", "3"), c.reopen_failed ? 1 : 0);
    EXPECT_EQ(value("loopdetect_port_present", "1"), 1);
    EXPECT_EQ(value("loopdetect_port_reopen_failed", "1"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PresenceTest,
    ::testing::Values(
        PresenceCase{"Here", true, false, "4 ports, 1 shut by a loop (lan3)"},
        PresenceCase{"Gone", false, false, "4 ports, 1 shut by a loop (lan3), 1 gone (lan3)"},
        PresenceCase{"GoneAndNotReopened", false, true,
                     "4 ports, 1 shut by a loop (lan3), 1 gone (lan3), 1 not reopened, retried "
                     "(lan3)"},
        PresenceCase{"NotReopened", true, true,
                     "4 ports, 1 shut by a loop (lan3), 1 not reopened, retried (lan3)"}),
    [](const auto &info) { return std::string(info.param.name); });

/* Each port has one sample per state with exactly one of them 1, and the
 * shutdown counters per loop kind. */
TEST_F(StatusBoardTest, MetricFamilies) {
    board.power_changed(loop(3, 2, 3), 110.0, 112.0);
    const auto families = build_metrics("0.1", board.ports(), 100.0);
    const auto find = [&](const std::string &name) -> const prometheus::MetricFamily & {
        for (const auto &f : families)
            if (f.name == name)
                return f;
        ADD_FAILURE() << name;
        // ADD_FAILURE does not leave the lambda, so a reference to something must still be
        // returned.
        return families.front();
    };
    const auto label = [](const prometheus::ClientMetric &m, const std::string &name) {
        for (const auto &l : m.label)
            if (l.name == name)
                return l.value;
        return std::string();
    };
    const auto &state = find("loopdetect_port_state");
    // Four ports times the three states up, shut and asleep.
    ASSERT_EQ(state.metric.size(), 12u);
    for (const auto &m : state.metric) {
        const bool shut_port = label(m, "port") == "3";
        const bool expected = label(m, "state") == (shut_port ? "shut" : "up");
        EXPECT_EQ(m.gauge.value, expected ? 1 : 0) << label(m, "port") << label(m, "state");
    }
    // Stays 0 if no sample has both labels, so the check below also fails when the sample is
    // missing.
    double shutdowns = 0;
    for (const auto &m : find("loopdetect_port_shutdowns_total").metric)
        if (label(m, "port") == "3" && label(m, "loop_type") == "2")
            shutdowns = m.counter.value;
    EXPECT_EQ(shutdowns, 1);
    const std::string text = metrics_text(families);
    EXPECT_NE(text.find("# TYPE loopdetect_port_shutdowns_total counter\n"), std::string::npos);
    EXPECT_NE(text.find("loopdetect_build_info{version=\"0.1\"} 1\n"), std::string::npos);
}

} // namespace
} // namespace loopdetectd
