/* linux_backend_test.cpp - the pieces of the Linux backend that hold no global
 * state: configuration checks, the emulated PHY control register, the
 * driver's frame rules and PHY handles, and the shut-port record. The backend
 * on real interfaces is exercised by the namespace tests (tests/netns). */
#include "linux_backend/bmcr.hpp"
#include "linux_backend/config.hpp"
#include "linux_backend/frames.hpp"
#include "linux_backend/shut_record.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace linux_backend;

namespace {

// A file that cannot be opened reads as empty text, which looks the same as an empty file, so the
// tests ask std::filesystem::exists when absence is the point.
std::string slurp(const std::filesystem::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/* A fresh directory per test, removed afterwards. */
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the unique suffix over the six X's in place, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/linux_backend_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Objects local to a test body are destroyed before TearDown runs, so a ShutRecord still open
    // at the end of a test has let go of its files by now.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char *name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

} // namespace

/* ---- configuration ------------------------------------------------------------ */

GatewayConfig ports_cfg(std::vector<std::string> ports, bool eight_port = false,
                        std::optional<MacAddress> mac = std::nullopt) {
    GatewayConfig c;
    c.ports = std::move(ports);
    c.eight_port = eight_port;
    c.mac = mac;
    return c;
}

// One configuration that must be refused. The name also becomes the test's suffix in googletest,
// so it must be unique in the list and hold just letters, digits and underscores.
struct BadConfig {
    const char *name;
    GatewayConfig config;
    const char *expect; /* part of the one error line */
};

class ConfigRejects : public ::testing::TestWithParam<BadConfig> {};

TEST_P(ConfigRejects, SaysWhatIsWrong) {
    const BadConfig &row = GetParam();
    // All nine lan names exist here, so the rows with seven and nine ports can fail on their count
    // alone; wan0 is left out for the MissingInterface row.
    const std::set<std::string_view> present = {"lan1", "lan2", "lan3", "lan4", "lan5",
                                                "lan6", "lan7", "lan8", "lan9"};
    // The caller supplies the answer to "does this interface exist", so the rows need no real
    // interfaces. The result is the error text, and an accepted configuration gives an empty one,
    // which fails the search below.
    const std::string why =
        check_config(row.config, [&](std::string_view n) { return present.count(n) != 0; });
    EXPECT_NE(why.find(row.expect), std::string::npos) << row.name << ": got '" << why << "'";
    EXPECT_EQ(why.find('\n'), std::string::npos) << row.name << ": one line";
}

// Ports are counted from 1 in the messages: lan1, lan2, lan1 is reported at port 3. The
// 17-character name, the one with a slash and the empty one are also absent from the set of
// present interfaces, so the expected texts hold only if a name's form is judged before its
// existence. The group address is one because the lowest bit of its first byte (0x01) is set.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigRejects,
    ::testing::Values(
        BadConfig{"NoPort", {}, "no LAN port"},
        BadConfig{"MissingInterface", ports_cfg({"lan1", "wan0"}),
                  "port 2: no interface named wan0"},
        BadConfig{"Duplicate", ports_cfg({"lan1", "lan2", "lan1"}),
                  "port 3: interface lan1 is given twice"},
        BadConfig{"SevenInDefaultLayout",
                  ports_cfg({"lan1", "lan2", "lan3", "lan4", "lan5", "lan6", "lan7"}),
                  "7 ports given but the default layout holds at most 6"},
        BadConfig{
            "NineInEightPortLayout",
            ports_cfg({"lan1", "lan2", "lan3", "lan4", "lan5", "lan6", "lan7", "lan8", "lan9"},
                      true),
            "9 ports given but the eight-port layout holds at most 8"},
        BadConfig{"NameTooLong", ports_cfg({"lan1", "a-very-long-name0"}),
                  "not a valid interface name"},
        BadConfig{"NameWithSlash", ports_cfg({"lan/1"}), "not a valid interface name"},
        BadConfig{"EmptyName", ports_cfg({""}), "port 1: empty interface name"},
        BadConfig{"GroupMac",
                  ports_cfg({"lan1"}, false, MacAddress{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}),
                  "group address"},
        BadConfig{"ZeroMac", ports_cfg({"lan1"}, false, MacAddress{}), "cannot mark probes"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Config, AcceptsEveryLayoutAtItsLimit) {
    // Every name counts as present, so nothing but the layout limits can refuse these
    // configurations.
    const auto all = [](std::string_view) { return true; };
    EXPECT_EQ(check_config(ports_cfg({"a", "b", "c", "d", "e", "f"}), all), "");
    EXPECT_EQ(check_config(ports_cfg({"a", "b", "c", "d", "e", "f", "g", "h"}, true), all), "");
    // The eight-port layout has eight ports even when two are given; the default layout has as
    // many as are given.
    EXPECT_EQ(layout_port_count(ports_cfg({"a", "b"}, true)), 8u);
    EXPECT_EQ(layout_port_count(ports_cfg({"a", "b"})), 2u);
}

TEST(Config, ParsesMacTextAndRejectsTheRest) {
    EXPECT_EQ(parse_mac("02:00:5e:10:0A:ff"), (MacAddress{0x02, 0x00, 0x5e, 0x10, 0x0a, 0xff}));
    EXPECT_EQ(parse_mac("02-00-5e-10-0a-ff"), (MacAddress{0x02, 0x00, 0x5e, 0x10, 0x0a, 0xff}));
    EXPECT_EQ(format_mac({0x02, 0x00, 0x5e, 0x10, 0x0a, 0xff}), "02:00:5e:10:0a:ff");
    // Several of these have the right length of 17 characters, such as "2:00:5e:10:0a:ff0" and the
    // one that mixes ':' with '-', so a length check alone would let them through. Each separator
    // and digit pair has to be checked, and both separators must be of one kind.
    for (const char *bad : {"", "02:00:5e:10:0a", "02:00:5e:10:0a:ff:00", "02:00:5e:10:0a:fg",
                            "02:00-5e:10:0a:ff", "2:00:5e:10:0a:ff0", "02.00.5e.10.0a.ff"})
        EXPECT_EQ(parse_mac(bad), std::nullopt) << "'" << bad << "'";
}

/* ---- emulated control register ------------------------------------------------ */

struct BmcrStep {
    u16 write;
    u16 reads_back;
    // The change this write caused, not the state after it: a second power-down in a row gives
    // Unchanged.
    EmulatedBmcr::Power power;
    // Reported once by the write that asks for it. The restart bit 0x0200 never shows up in
    // reads_back.
    bool an_restarted;
};
struct BmcrRow {
    const char *name;
    std::vector<BmcrStep> steps;
};

class Bmcr : public ::testing::TestWithParam<BmcrRow> {};

// All steps of a row go to one register, so each expectation depends on the writes before it; the
// step number in the message tells which write went wrong.
TEST_P(Bmcr, FollowsEachWrite) {
    EmulatedBmcr reg;
    ASSERT_EQ(reg.read(), BMCR_EMULATED_RESET_VALUE);
    int i = 0;
    for (const BmcrStep &s : GetParam().steps) {
        const auto r = reg.write(s.write);
        EXPECT_EQ(reg.read(), s.reads_back) << "step " << i;
        EXPECT_EQ(r.power, s.power) << "step " << i;
        EXPECT_EQ(r.an_restarted, s.an_restarted) << "step " << i;
        // powered_down() has to agree with the power-down bit that a read returns, whatever the
        // write reported.
        EXPECT_EQ(reg.powered_down(), (s.reads_back & BMCR_POWER_DOWN_BIT) != 0) << "step " << i;
        i++;
    }
}

using P = EmulatedBmcr::Power;
// Bits at work here: 0x8000 reset, 0x0800 power down, 0x0200 restart autonegotiation. 0x1340 is
// 0x1140 plus the restart bit, which clears itself, so 0x1140 reads back. 0x1b40 asks for a
// restart with power-down still set: the bit is dropped and no restart is reported. 0x8800 sets
// reset and power-down together, and the register returns to 0x1140, powered up.
INSTANTIATE_TEST_SUITE_P(
    Rows, Bmcr,
    ::testing::Values(
        /* The module's sequence: power down, power up, restart five seconds later. */
        BmcrRow{"ShutReopenRestart",
                {{0x1940, 0x1940, P::Down, false},
                 {0x1140, 0x1140, P::Up, false},
                 {0x1340, 0x1140, P::Unchanged, true}}},
        BmcrRow{"SecondPowerDownChangesNothing",
                {{0x1940, 0x1940, P::Down, false}, {0x1940, 0x1940, P::Unchanged, false}}},
        BmcrRow{"RestartWhilePoweredDownDoesNotRestart",
                {{0x1940, 0x1940, P::Down, false}, {0x1b40, 0x1940, P::Unchanged, false}}},
        BmcrRow{"ResetPowersUpAndWinsOverPowerDown",
                {{0x1940, 0x1940, P::Down, false}, {0x8800, 0x1140, P::Up, false}}},
        BmcrRow{"OtherBitsAreKept",
                {{0x0100, 0x0100, P::Unchanged, false}, {0x0900, 0x0900, P::Down, false}}}),
    [](const auto &info) { return std::string(info.param.name); });

/* ---- frame rules and PHY handles -------------------------------------------------- */

TEST(Frames, PortBitsNameExactlyOnePortWithinTheGateway) {
    struct Row {
        u8 bits;
        unsigned ports;
        std::optional<unsigned> port;
    };
    // Bit n stands for port n + 1: 0x08 is bit 3, so port 4, the last of four. 0x10 would be port
    // 5, which a gateway of four does not have. No bit (0x00) or two bits (0x03) name no single
    // port and give nothing.
    for (const Row &r :
         {Row{0x01, 4, 1u}, Row{0x08, 4, 4u}, Row{0x10, 4, std::nullopt}, Row{0x80, 8, 8u},
          Row{0x00, 8, std::nullopt}, Row{0x03, 8, std::nullopt}, Row{0x20, 6, 6u}})
        EXPECT_EQ(port_of_port_bits(r.bits, r.ports), r.port)
            << "bits 0x" << std::hex << int(r.bits) << " ports " << std::dec << r.ports;
}

// The port sits above the low four bits, counted from 0: port 2 adds 0x10 and port 8 adds 7 * 0x10
// = 0x70.
TEST(Frames, IngressMarkerOfEachPort) {
    EXPECT_EQ(ingress_marker(1), 0x32620000u);
    EXPECT_EQ(ingress_marker(2), 0x32620010u);
    EXPECT_EQ(ingress_marker(8), 0x32620070u);
}

namespace {
/* A probe-shaped frame: 14-byte header (with `tags` 802.1Q tags), payload
 * whose byte 10 is `bits`. */
std::vector<u8> probe_like(u8 bits, int tags, std::size_t len = 95) {
    // len is the size without tags; each tag makes the frame 4 bytes longer, so the payload keeps
    // its size.
    std::vector<u8> f(len + 4 * tags, 0);
    // Offset 12 is just past the two 6-byte MAC addresses, where either the first tag or the
    // EtherType stands.
    std::size_t at = 12;
    for (int i = 0; i < tags; i++, at += 4) {
        // The second byte of the tag type 81 00 is already zero from the fill. The VLAN IDs are
        // 100, 101 and so on.
        f[at] = 0x81;
        f[at + 2] = 0x00;
        f[at + 3] = static_cast<u8>(100 + i);
    }
    f[at] = 0xFF;
    f[at + 1] = 0xFA;
    // A 24-byte untagged frame has its payload at 14, so byte 10 would be at index 24, one past
    // the end. Nothing is written then, and the frame stops just short of the port bits.
    if (at + 2 + 10 < f.size())
        f[at + 2 + 10] = bits;
    return f;
}
} // namespace

// Each tag moves the port bits by 4: they are at index 24 without a tag, 28 behind one and 32
// behind two.
TEST(Frames, PortBitsAreFoundBehindAnyNumberOfTags) {
    EXPECT_EQ(probe_port_bits(probe_like(0x04, 0)), u8{0x04});
    EXPECT_EQ(probe_port_bits(probe_like(0x02, 1)), u8{0x02});
    EXPECT_EQ(probe_port_bits(probe_like(0x40, 2)), u8{0x40});
    EXPECT_EQ(probe_port_bits(probe_like(0x04, 0, 24)), std::nullopt) << "ends before byte 10";
    std::vector<u8> all_tags(64, 0x00);
    // From offset 12 to 64 this makes 13 tags with no EtherType after them, so the search has to
    // stop at the end of the frame and not read on.
    for (std::size_t i = 12; i < all_tags.size(); i += 4)
        all_tags[i] = 0x81; /* 81 00 xx xx to the end */
    EXPECT_EQ(probe_port_bits(all_tags), std::nullopt) << "tags to the end";
}

TEST(Frames, TagTakenOffByTheKernelIsPutBackAfterTheSourceMac) {
    // The buffer's size is its capacity and the frame's length is passed apart: 16 bytes of frame
    // in 20 leave exactly the 4 bytes a tag needs.
    std::vector<u8> buf(20, 0);
    for (u8 i = 0; i < 16; i++)
        buf[i] = i; /* dst 0..5, src 6..11, EtherType 0c 0d, payload 0e 0f */
    // The last argument goes in as two bytes, high byte first: 0x2064 is priority 1 and VLAN 100.
    // The four bytes from 12 on move up to 16, and the new length comes back.
    const std::size_t len = reinsert_vlan_tag(buf, 16, 0x8100, 0x2064);
    ASSERT_EQ(len, 20u);
    const std::vector<u8> want = {0,  1,  2,    3,    4,    5,    6,  7,  8,  9,
                                  10, 11, 0x81, 0x00, 0x20, 0x64, 12, 13, 14, 15};
    EXPECT_EQ(buf, want);
    std::vector<u8> tight(16, 0);
    EXPECT_EQ(reinsert_vlan_tag(tight, 16, 0x8100, 1), 16u) << "no room: frame left as it is";
}

// Decoding is given the gateway's port count, so a well-formed handle for port 5 is still refused
// with four ports. 0x0120 has bit 5 set, just above the range of a PHY address (0 to 31). 0x10100
// cut to 16 bits would be 0x0100 and pass for port 1, so the wide value must be checked before it
// is narrowed.
TEST(Frames, PhyHandlesNameThePortAndRejectTheRest) {
    const u16 h = phy_handle(3, 17);
    const auto at = decode_phy_handle(h, 4);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->port, 3u);
    EXPECT_EQ(at->mii_phy, 17u);
    EXPECT_EQ(decode_phy_handle(0xFFFF, 8), std::nullopt) << "failed lookup";
    EXPECT_EQ(decode_phy_handle(phy_handle(5, 0), 4), std::nullopt) << "beyond the ports";
    EXPECT_EQ(decode_phy_handle(0x0001, 4), std::nullopt) << "port 0";
    EXPECT_EQ(decode_phy_handle(0x0120, 4), std::nullopt) << "bits between port and PHY";
    EXPECT_EQ(decode_phy_handle(0x10100, 4), std::nullopt) << "above 16 bits";
}

/* ---- shut-port record ---------------------------------------------------------------- */

ShutPort kept_entry(const char *name, unsigned long long netns, long pid) {
    // An entry that carries its own origin, the network namespace and pid of the instance that
    // shut the port, where an ordinary entry relies on the record's header lines.
    ShutPort p{name, PortKind::Admin, 0};
    p.kept = true;
    p.netns = netns;
    p.pid = pid;
    return p;
}

TEST(RecordText, RoundTripsAndNamesTheLinesItCannotRead) {
    // One entry of each form: an admin one, a MII one with its PHY address, and a kept one with
    // its origin. The empty last member is the list of problems, which is not part of the text.
    const RecordContents c{4711,
                           4026532281ull,
                           {{"gw3", PortKind::Admin, 0},
                            {"eth1", PortKind::Mii, 1},
                            kept_entry("lan3", 4026532100ull, 4000)},
                           {}};
    const std::string text = format_record(c);
    EXPECT_NE(text.find("shut lan3 admin netns 4026532100 pid 4000\n"), std::string::npos) << text;
    const RecordContents back = parse_record(text);
    EXPECT_EQ(back.pid, 4711);
    EXPECT_EQ(back.netns, 4026532281ull);
    EXPECT_EQ(back.ports, c.ports);
    EXPECT_TRUE(back.problems.empty());

    const RecordContents bad =
        parse_record("pid 12\nshut gw1 admin\nshut gw2 mii 40\nshut gw3\nfoo bar\nshut gw4 mii 2\n"
                     "shut gw5 admin netns 7\nshut gw6 admin pid 3 netns 7\n");
    EXPECT_EQ(bad.ports,
              (std::vector<ShutPort>{{"gw1", PortKind::Admin, 0}, {"gw4", PortKind::Mii, 2}}));
    ASSERT_EQ(bad.problems.size(), 5u);
    EXPECT_NE(bad.problems[0].find("line 3"), std::string::npos) << bad.problems[0];
    EXPECT_NE(bad.problems[2].find("foo bar"), std::string::npos) << bad.problems[2];
    EXPECT_NE(bad.problems[3].find("line 7"), std::string::npos) << "an origin without its pid";
}

class Record : public TempDir {
  protected:
    // Fatal assertions are not allowed in a function that returns a value, so a failed open is
    // only noted here and the pointer comes back null. Callers check it with ASSERT_TRUE before
    // using it.
    std::unique_ptr<ShutRecord> open(const std::string &p) {
        std::string error;
        auto r = ShutRecord::open(p, error);
        EXPECT_TRUE(r) << error;
        return r;
    }
    // Keeps the permission bits along with setuid, setgid and sticky. A file that cannot be
    // examined gives ~0u, which equals no mode.
    static unsigned mode_of(const std::string &p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
    }
};

TEST_F(Record, EveryChangeIsInTheFileAndAKilledInstanceLeavesItsPorts) {
    const std::string p = path("state");
    {
        auto r = open(p);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->left_over().ports.empty());
        EXPECT_EQ(r->begin(100, 7), "");
        EXPECT_EQ(r->add({"gw3", PortKind::Admin, 0}), "");
        EXPECT_EQ(r->add({"eth0", PortKind::Mii, 1}), "");
        EXPECT_EQ(r->remove("gw3"), "");
        // Read while the record is still open: each change has to reach the file when it is made,
        // since a killed process gets no chance to write later.
        EXPECT_EQ(parse_record(slurp(p)).ports,
                  (std::vector<ShutPort>{{"eth0", PortKind::Mii, 1}}));
        EXPECT_EQ(r->add({"gw2", PortKind::Admin, 0}), "");
        EXPECT_EQ(r->rename("gw2", "gw2x"), "");
        /* Gone without finish(): as if killed. */
    }
    // Destroying the first record without finish() freed its lock but left the file, so this open
    // succeeds and finds the old pid, namespace and ports.
    auto next = open(p);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->left_over().pid, 100);
    EXPECT_EQ(next->left_over().netns, 7u);
    EXPECT_EQ(next->left_over().ports,
              (std::vector<ShutPort>{{"eth0", PortKind::Mii, 1}, {"gw2x", PortKind::Admin, 0}}));
    // Without a list of entries to keep, begin() drops what was left over from the file, so a
    // caller has to deal with left_over() or pass on what must stay.
    EXPECT_EQ(next->begin(200, 7), "");
    EXPECT_TRUE(parse_record(slurp(p)).ports.empty()) << "the new instance starts its own record";
}

TEST_F(Record, KeptEntriesStayAndOnlyTheInstancesOwnChange) {
    const std::string p = path("state");
    auto r = open(p);
    ASSERT_TRUE(r);
    const ShutPort other = kept_entry("gw3", 99, 4000);
    ASSERT_EQ(r->begin(200, 7, {other}), "");
    // Two entries named gw3 now stand side by side, told apart by the kept one's origin. remove()
    // takes this instance's own, and the rename after it finds none of its own left, which is no
    // error.
    EXPECT_EQ(r->add({"gw3", PortKind::Admin, 0}), "") << "this instance's own gw3";
    EXPECT_EQ(r->remove("gw3"), "");
    EXPECT_EQ(r->rename("gw3", "gw9"), "");
    EXPECT_EQ(parse_record(slurp(p)).ports, std::vector<ShutPort>{other})
        << "another namespace's gw3 is neither replaced, removed nor renamed";
    // With the other namespace's entry still in the record, finish() removes the lock file but not
    // the record.
    r->finish();
    EXPECT_TRUE(std::filesystem::exists(p)) << "a record with entries left stays";
    EXPECT_FALSE(std::filesystem::exists(p + ".lock"));
}

TEST_F(Record, IsRefusedWhileAnotherInstanceHoldsIt) {
    const std::string p = path("state");
    auto first = open(p);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->begin(4242, 1), "");
    std::string error;
    // Both opens are in one process, so the lock has to conflict between separate opens. Classic
    // fcntl record locks belong to the process and would let this one through.
    auto second = ShutRecord::open(p, error);
    EXPECT_FALSE(second);
    // The pid in the message is that of the process holding the lock, not the 4242 that begin()
    // was given for the record.
    EXPECT_NE(error.find("another loopdetectd (pid " + std::to_string(::getpid()) + ")"),
              std::string::npos)
        << error;
    first.reset();
    EXPECT_TRUE(ShutRecord::open(p, error)) << "free again once the holder is gone: " << error;
}

TEST_F(Record, IsPrivateAndAReaderCannotHoldItUp) {
    const std::string p = path("state");
    {
        auto r = open(p);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->begin(1, 1), "");
        ASSERT_EQ(r->add({"gw1", PortKind::Admin, 0}), "");
        EXPECT_EQ(mode_of(p), 0600u);
        EXPECT_EQ(mode_of(p + ".lock"), 0600u);
    }
    /* A reader that opened the record and locked it, shared or exclusive. */
    for (int how : {LOCK_SH, LOCK_EX}) {
        // The descriptor is read-only, yet flock grants even an exclusive lock on it. Had the
        // backend taken its own lock on the record itself, any reader could keep it from starting.
        const int reader = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(::flock(reader, how | LOCK_NB), 0);
        // Opened and dropped without begin() or finish() in each pass, so the entry is still there
        // for the second one and the lock is free again.
        auto r = open(p);
        EXPECT_TRUE(r) << "lock " << how;
        if (r) {
            EXPECT_EQ(r->left_over().ports.size(), 1u);
        }
        ::close(reader);
    }
}

TEST_F(Record, ACleanStopRemovesTheFileAndAFailedStartKeepsWhatWasLeft) {
    const std::string p = path("state");
    auto r = open(p);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->begin(1, 1), "");
    ASSERT_EQ(r->add({"gw1", PortKind::Admin, 0}), "");
    ASSERT_EQ(r->remove("gw1"), "");
    r->finish();
    EXPECT_FALSE(std::filesystem::exists(p));
    EXPECT_FALSE(std::filesystem::exists(p + ".lock"));

    {
        // The temporary stream closes the file at the end of this statement. The mode is then set
        // outright, because a umask such as 002 would leave the file writable by the group.
        std::ofstream(p) << "pid 5\nnetns 1\nshut gw2 admin\n";
        ::chmod(p.c_str(), 0600);
    }
    // The first record object still exists, so this open succeeds only because finish() itself
    // gave up the lock.
    auto failed_start = open(p);
    ASSERT_TRUE(failed_start);
    // Before begin() the file still holds the previous instance's entries. finish() must leave
    // them, or a port shut earlier would be forgotten.
    failed_start->finish(); /* before begin(): the start did not get far */
    EXPECT_EQ(parse_record(slurp(p)).ports, (std::vector<ShutPort>{{"gw2", PortKind::Admin, 0}}));
}

TEST_F(Record, CannotBeMadeWhereNoFileCanBe) {
    std::string error;
    // The parent directory is not created on the way; the error has to name the path.
    EXPECT_FALSE(ShutRecord::open(path("missing/state"), error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST_F(Record, EveryDirectoryAboveMustBeRootsOrSticky) {
    /* A directory of root's is no safe place when someone else may rename it away. */
    const std::filesystem::path open_above = dir_ / "open", safe = open_above / "safe";
    std::filesystem::create_directories(safe);
    ::chmod(safe.c_str(), 0755);
    ::chmod(open_above.c_str(), 0777);
    std::string error;
    // The record's own directory is 0755 and acceptable. The refusal comes from the one above it,
    // so the check has to climb the whole path, and the message names the directory at fault.
    EXPECT_FALSE(ShutRecord::open((safe / "state").string(), error));
    EXPECT_NE(error.find(open_above.string() + " is writable by others (mode 0777)"),
              std::string::npos)
        << error;
    EXPECT_FALSE(std::filesystem::exists(safe / "state"));

    ::chmod(open_above.c_str(), 01777); /* sticky, as /tmp: only owners rename entries */
    // The sticky bit is enough for a directory higher up, but not for the one that holds the
    // record: the sticky_dir_like_tmp row below is refused.
    EXPECT_TRUE(ShutRecord::open((safe / "state").string(), error)) << error;
}

TEST_F(Record, IsKeptInTheDirectoryThatWasCheckedWhateverLinkLedThere) {
    /* A link in a place others may change: swapped after the check, it must not matter. */
    const std::filesystem::path real = dir_ / "real", other = dir_ / "other",
                                open_dir = dir_ / "open", link = open_dir / "link";
    std::filesystem::create_directories(real);
    std::filesystem::create_directories(other);
    std::filesystem::create_directories(open_dir);
    std::filesystem::create_directory_symlink(real, link);
    ::chmod(open_dir.c_str(), 0777);
    auto r = open((link / "state").string());
    ASSERT_TRUE(r);
    // The link is resolved once, at open, and the path reported is the real one.
    EXPECT_EQ(r->path(), (real / "state").string());
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(other, link);
    // The first write comes after the link was turned to the other directory. Following the path
    // again at this point would put the record there.
    ASSERT_EQ(r->begin(1, 1), "");
    ASSERT_EQ(r->add({"gw1", PortKind::Admin, 0}), "");
    EXPECT_EQ(parse_record(slurp(real / "state")).ports.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(other / "state"));
    ::chmod(open_dir.c_str(), 0700);
}

/* Places another user could write: the record is refused, nothing is made or changed. */
struct UnsafePlace {
    const char *name;
    unsigned dir_mode;  /* of the record's directory */
    unsigned file_mode; /* of a record already there, 0: none */
    bool foreign_owner; /* the record belongs to another user (root only) */
    const char *expect;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// UnsafePlace; without it a failing row would be shown as raw bytes.
void PrintTo(const UnsafePlace &row, std::ostream *os) {
    *os << row.name;
}

// TempDir already derives from ::testing::Test, so just the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RecordRefused : public TempDir, public ::testing::WithParamInterface<UnsafePlace> {};

TEST_P(RecordRefused, SaysWhyAndTouchesNothing) {
    const UnsafePlace &row = GetParam();
    if (row.foreign_owner && ::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    // The modes are tried on a subdirectory, so the test's own directory above it keeps the
    // private mode mkdtemp gave it.
    const std::filesystem::path sub = dir_ / "run";
    std::filesystem::create_directory(sub);
    const std::string p = (sub / "state").string();
    const std::string text = "pid 5\nnetns 1\nshut gw2 admin\n";
    if (row.file_mode != 0) {
        std::ofstream(p) << text;
        ASSERT_EQ(::chmod(p.c_str(), row.file_mode), 0);
        if (row.foreign_owner) {
            ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        }
    }
    // chmod is not subject to the umask, unlike the mode given at creation, so the directory gets
    // exactly the bits the row names.
    ASSERT_EQ(::chmod(sub.c_str(), row.dir_mode), 0);
    std::string error;
    EXPECT_FALSE(ShutRecord::open(p, error));
    EXPECT_NE(error.find(row.expect), std::string::npos) << error;
    // The place has to be judged before the lock file is made, or a refused open would leave a
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(p + ".lock"));
    if (row.file_mode != 0) {
        EXPECT_EQ(slurp(p), text);
    } else {
        EXPECT_FALSE(std::filesystem::exists(p));
    }
    ::chmod(sub.c_str(), 0700);
}

// Each row has one thing wrong and the rest acceptable, so the expected text can come from that
// alone: group_writable_dir holds a proper 0600 record, and the two rows with a bad record sit in
// a 0755 directory.
INSTANTIATE_TEST_SUITE_P(
    Places, RecordRefused,
    ::testing::Values(
        UnsafePlace{"world_writable_dir", 0777, 0, false, "is writable by others (mode 0777)"},
        UnsafePlace{"sticky_dir_like_tmp", 01777, 0, false, "is writable by others (mode 1777)"},
        UnsafePlace{"group_writable_dir", 0775, 0600, false, "is writable by others"},
        UnsafePlace{"world_writable_record", 0755, 0666, false,
                    "is writable by others (mode 0666)"},
        UnsafePlace{"record_of_another_user", 0755, 0600, true, "is owned by uid 65534"}),
    [](const auto &info) { return std::string(info.param.name); });
