/* config_file_test.cpp - loopdetectd's configuration file: what each kind of
 * line gives, each kind of bad line with its line number, the order and
 * exact text of the parameter writes, and files others could write. */
#include "config_file.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace loopdetectd {
namespace {

TEST(ConfigFile, GoodFileGivesEverySetting) {
    const auto parsed = parse_config("# a comment\n"
                                     "  ; another\n"
                                     "\n"
                                     "port = lan1\n"
                                     "port=lan2\r\n"
                                     "\tport =  lan3  \n"
                                     "eight_port = no\n"
                                     "operator = yes\n"
                                     "reverse = on\n"
                                     "mac = 02:00:5e:10:00:01\n"
                                     "control_dir = /run/ld\n"
                                     "state_file = /run/ld.state\n"
                                     "netns = gw\n"
                                     "metrics_listen = 127.0.0.1:9466\n"
                                     "metrics_file = /var/lib/node/ld.prom\n"
                                     "LoopCancelPeriod = 30\n"
                                     "LoopExistPeriod = 1\n"
                                     "VlanTag = 100/200,300\n"
                                     "LOOP_AUTO_SHUT_LAN = 0x0F"); /* no final newline */
    // gtest evaluates the streamed message only when the assertion fails, so std::get<ConfigError>
    // is not reached on a good parse, where it would throw. The ASSERT also has to come before the
    // std::get<ConfigFile> below for the same reason.
    ASSERT_TRUE(std::holds_alternative<ConfigFile>(parsed)) << std::get<ConfigError>(parsed).reason;
    const ConfigFile &f = std::get<ConfigFile>(parsed);
    // port is the key that may be repeated: its values add up in file order. The row given_twice
    // below shows operator refused when it is repeated.
    EXPECT_EQ(f.ports, (std::vector<std::string>{"lan1", "lan2", "lan3"}));
    EXPECT_EQ(f.eight_port, false);
    EXPECT_EQ(f.operator_edition, true);
    EXPECT_EQ(f.reverse, true);
    ASSERT_TRUE(f.mac);
    EXPECT_EQ(linux_backend::format_mac(*f.mac), "02:00:5e:10:00:01");
    EXPECT_EQ(f.control_dir, "/run/ld");
    EXPECT_EQ(f.state_file, "/run/ld.state");
    EXPECT_EQ(f.netns, "gw");
    EXPECT_EQ(f.metrics_listen, "127.0.0.1:9466");
    EXPECT_EQ(f.metrics_file, "/var/lib/node/ld.prom");
    /* In the file's order, with their lines and listing rows. */
    EXPECT_EQ(f.parameters,
              (std::vector<ParameterSetting>{
                  {16, 2, "30"}, {17, 1, "1"}, {18, 3, "100/200,300"}, {19, 6, "0x0F"}}));
}

// The three bytes in front are the UTF-8 byte order mark. If the parser kept them they would
// become part of the key, and the line would be refused as an unknown key instead of adding lan1.
TEST(ConfigFile, ByteOrderMarkIsNotPartOfTheFirstKey) {
    const auto parsed = parse_config("\xEF\xBB\xBFport = lan1\n");
    ASSERT_TRUE(std::holds_alternative<ConfigFile>(parsed)) << std::get<ConfigError>(parsed).reason;
    EXPECT_EQ(std::get<ConfigFile>(parsed).ports, std::vector<std::string>{"lan1"});
}

TEST(ConfigFile, EmptyFileSetsNothing) {
    const auto parsed = parse_config("");
    ASSERT_TRUE(std::holds_alternative<ConfigFile>(parsed));
    const ConfigFile &f = std::get<ConfigFile>(parsed);
    EXPECT_TRUE(f.ports.empty());
    // The fields are tested for being set at all, so an empty file must leave them without a
    // value, not with a default that a caller could mistake for a setting.
    EXPECT_FALSE(f.eight_port || f.mac || f.control_dir || f.metrics_listen);
    EXPECT_TRUE(f.parameters.empty());
}

// One refused file. The text is a std::string because the nul_byte row holds a zero byte in its
// middle, which a plain C string would end at.
struct BadFile {
    const char *name;
    std::string text;
    // Counted from 1, with comment and blank lines included.
    unsigned line;
    const char *reason; /* part of it */
};

class ConfigFileBadLine : public testing::TestWithParam<BadFile> {};

// The line number is compared exactly, but the reason only has to contain the row's text, so the
// wording round it may change without touching the table.
TEST_P(ConfigFileBadLine, RefusedWithItsLineAndReason) {
    const BadFile &row = GetParam();
    const auto parsed = parse_config(row.text);
    ASSERT_TRUE(std::holds_alternative<ConfigError>(parsed)) << "accepted";
    const ConfigError &e = std::get<ConfigError>(parsed);
    EXPECT_EQ(e.line, row.line) << e.reason;
    EXPECT_NE(e.reason.find(row.reason), std::string::npos) << e.reason;
}

const std::string kGoodStart = "# ports\nport = lan1\n"; /* the bad line is line 3 */

// Some literals are written with care. "\x01" is closed before the "2" because a hex escape would
// swallow that digit. "port = lan\0002\n" is given its length, 13, because the constructor would
// otherwise stop at the zero byte; an octal escape ends after three digits, so the 2 is a
// character. The long interface name has 16 characters, one more than Linux allows, and 256 is one
// past the parameter limit, while 1100 trips the line limit instead.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigFileBadLine,
    testing::Values(
        BadFile{"no_equals", kGoodStart + "port lan2\n", 3, "not a 'key = value' line"},
        BadFile{"no_key", kGoodStart + " = lan2\n", 3, "no key before '='"},
        BadFile{"unknown_key", kGoodStart + "prot = lan2\n", 3, "unknown key 'prot'"},
        BadFile{"parameter_name_case", kGoodStart + "loopexistperiod = 2\n", 3, "unknown key"},
        BadFile{"no_value", kGoodStart + "mac =\n", 3, "mac has no value"},
        BadFile{"two_words", kGoodStart + "LoopExistPeriod = 5 # probe\n", 3,
                "the value is one word"},
        BadFile{"given_twice", kGoodStart + "operator = yes\noperator = no\n", 4,
                "operator given again (first on line 3)"},
        BadFile{"parameter_twice", "LoopExistPeriod = 1\n\nLoopExistPeriod = 2\n", 3,
                "given again (first on line 1)"},
        BadFile{"bad_flag", kGoodStart + "reverse = maybe\n", 3, "reverse wants yes or no"},
        BadFile{"bad_mac", kGoodStart + "mac = 02:00:00:00:00\n", 3, "is not a MAC address"},
        BadFile{"relative_dir", kGoodStart + "control_dir = run/ld\n", 3,
                "control_dir wants an absolute path"},
        BadFile{"relative_record", kGoodStart + "state_file = ld.state\n", 3,
                "state_file wants an absolute path"},
        BadFile{"long_interface", kGoodStart + "port = a234567890123456\n", 3,
                "is not an interface name"},
        BadFile{"interface_with_slash", kGoodStart + "port = ../eth0\n", 3,
                "is not an interface name"},
        BadFile{"netns_path", kGoodStart + "netns = /run/netns/gw\n", 3, "is not a namespace name"},
        BadFile{"listen_without_port", kGoodStart + "metrics_listen = 127.0.0.1\n", 3,
                "is not ADDR:PORT"},
        BadFile{"listen_port_zero", kGoodStart + "metrics_listen = 127.0.0.1:0\n", 3,
                "is not a port number"},
        BadFile{"listen_hostname", kGoodStart + "metrics_listen = localhost:9466\n", 3,
                "is not an IPv4 address"},
        BadFile{"control_character",
                kGoodStart + "port = lan\x01"
                             "2\n",
                3, "control character"},
        BadFile{"nul_byte", kGoodStart + std::string("port = lan\0002\n", 13), 3,
                "control character"},
        BadFile{"overlong_line", kGoodStart + "VlanTag = " + std::string(1100, '1') + "\n", 3,
                "longer than"},
        BadFile{"overlong_parameter", kGoodStart + "VlanTag = " + std::string(256, '1') + "\n", 3,
                "at most 255 characters"}),
    [](const testing::TestParamInfo<BadFile> &info) { return std::string(info.param.name); });

// An empty string means the address is accepted, and any other string is the reason it is not.
// 65536 is one past the largest port, and an IPv6 address without brackets is refused because its
// last colon could belong to the address or the port.
TEST(ConfigFile, ListenAddresses) {
    EXPECT_EQ(check_listen_address("127.0.0.1:9466"), "");
    EXPECT_EQ(check_listen_address("0.0.0.0:80"), "");
    EXPECT_EQ(check_listen_address("[::1]:9466"), "");
    EXPECT_NE(check_listen_address("[::1]"), "");
    EXPECT_NE(check_listen_address("::1:9466"), "") << "IPv6 needs brackets";
    EXPECT_NE(check_listen_address("127.0.0.1:65536"), "");
    EXPECT_NE(check_listen_address("127.0.0.1:94x6"), "");
}

/* The writes are those `echo "INDEX  VALUE" > loop_detect` makes, in order;
 * the first one the handler refuses stops the rest and names its line. */
TEST(ApplyParameters, WritesInOrderAndStopsAtARefusal) {
    const std::vector<ParameterSetting> settings = {{4, 2, "30"}, {7, 1, "-1"}, {9, 0, "No"}};
    std::vector<std::string> writes;
    const std::string why =
        apply_parameters("/etc/ld.conf", settings, [&writes](std::string_view text) -> int {
            writes.emplace_back(text);
            // The writer answers like a kernel write handler: a negative errno for a refusal,
            // otherwise the number of bytes taken. Only the text for row 1 with a negative value
            // is refused.
            return text.starts_with("1  -") ? -EFAULT : static_cast<int>(text.size());
        });
    // The refused write is in the list because the callback records before it answers. The third
    // setting is absent, which proves that nothing is written after a refusal.
    EXPECT_EQ(writes, (std::vector<std::string>{"2  30\n", "1  -1\n"}));
    // The message takes the line from the setting, the parameter's name from its row number and
    // the text in brackets from the errno.
    EXPECT_EQ(why, "/etc/ld.conf:7: LoopExistPeriod = -1: refused by the module (Bad address)");

    writes.clear();
    // With the refused setting left out both writes go through, and the empty string reports
    // success. Row 0 is a valid row, not a sign of a missing one.
    EXPECT_EQ(apply_parameters("/etc/ld.conf", {settings[0], settings[2]},
                               [&writes](std::string_view text) {
                                   writes.emplace_back(text);
                                   return static_cast<int>(text.size());
                               }),
              "");
    EXPECT_EQ(writes, (std::vector<std::string>{"2  30\n", "0  No\n"}));
}

/* A file on disk: read, refused when others may write it. */
class ConfigFileOnDisk : public testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("ld-config-test." + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "loopdetectd.conf").string();
        // The stream is a temporary, so it is closed and flushed at the end of this statement,
        // before anything reads the file. The chmod that follows makes the mode independent of the
        // umask.
        std::ofstream(path_) << "port = lan1\nLoopExistPeriod = 2\n";
        ::chmod(path_.c_str(), 0644);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(ConfigFileOnDisk, ReadsAFileOnlyItsOwnerWrites) {
    auto read = read_config(path_);
    ASSERT_TRUE(std::holds_alternative<ConfigFile>(read)) << std::get<std::string>(read);
    EXPECT_EQ(std::get<ConfigFile>(read).ports, std::vector<std::string>{"lan1"});
}

TEST_F(ConfigFileOnDisk, ErrorsNameTheFileAndLine) {
    // Opening the file again truncates it but keeps its mode of 0644, so the read gets past the
    // permission check and fails on the unknown key.
    std::ofstream(path_) << "port = lan1\nperiod = 2\n";
    auto read = read_config(path_);
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read), path_ + ":2: unknown key 'period'");
}

TEST_F(ConfigFileOnDisk, RefusesWhatOthersMayWriteOrIsNoFile) {
    // 0664 adds the write bit of the group alone and 0646 that of others alone, so each of the two
    // bits must be enough for a refusal.
    for (const mode_t mode : {0664, 0646}) {
        ::chmod(path_.c_str(), mode);
        auto read = read_config(path_);
        ASSERT_TRUE(std::holds_alternative<std::string>(read)) << std::oct << mode;
        EXPECT_NE(std::get<std::string>(read).find("writable by group or others"),
                  std::string::npos);
    }
    auto missing = read_config((dir_ / "none.conf").string());
    ASSERT_TRUE(std::holds_alternative<std::string>(missing));
    EXPECT_NE(std::get<std::string>(missing).find("No such file or directory"), std::string::npos);
    auto directory = read_config(dir_.string());
    ASSERT_TRUE(std::holds_alternative<std::string>(directory));
    EXPECT_NE(std::get<std::string>(directory).find("not a regular file"), std::string::npos);
}

} // namespace
} // namespace loopdetectd
