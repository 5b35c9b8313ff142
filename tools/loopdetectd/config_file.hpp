/* config_file.hpp - loopdetectd's configuration file: plain `key = value`
 * lines, '#' or ';' starting a comment line, blank lines ignored.
 *
 *   port = lan1                 # no: comments are whole lines only
 *   port = lan2
 *   operator = yes
 *   LoopExistPeriod = 2
 *
 * `port` is given once per LAN port, in port order; every other key at most
 * once. The seven run-time parameters are named as the loop_detect listing
 * names them and take the same texts as the control file: the daemon writes
 * "INDEX  VALUE\n" to it for each, in the order of the file, as `echo` would.
 * A value is one word (the control file reads one); blanks around the '='
 * and at the ends of a line are dropped. */
#pragma once

#include "linux_backend/config.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace loopdetectd {

constexpr const char *kDefaultConfigFile = "/etc/loopdetect/loopdetectd.conf";

/* Names of the loop_detect rows, by index. */
constexpr std::string_view kParameterNames[] = {
    "Enable",       "LoopExistPeriod",         "LoopCancelPeriod",   "VlanTag",
    "EthernetType", "LOOP_DETECT_EANBLE_PORT", "LOOP_AUTO_SHUT_LAN",
};

struct ParameterSetting {
    unsigned line = 0;  /* in the file, from 1 */
    unsigned index = 0; /* row of the loop_detect listing */
    std::string value;
    bool operator==(const ParameterSetting &) const = default;
};

struct ConfigFile {
    std::vector<std::string> ports;
    std::optional<bool> eight_port, operator_edition, reverse;
    std::optional<linux_backend::MacAddress> mac;
    std::optional<std::string> control_dir, state_file, netns;
    std::optional<std::string> metrics_listen, metrics_file;
    std::vector<ParameterSetting> parameters; /* in the order of the file */
};

struct ConfigError {
    unsigned line = 0; /* 0: the file as a whole */
    std::string reason;
};

std::variant<ConfigFile, ConfigError> parse_config(std::string_view text);

/* Reads and parses `path`. A file that others may write (group or world
 * write bits, or an owner that is neither root nor this user) is refused:
 * it says which interfaces the daemon takes down. The error is one line,
 * "PATH:LINE: reason" or "PATH: reason". */
std::variant<ConfigFile, std::string> read_config(const std::string &path);

/* "INDEX  VALUE\n", the text written to loop_detect for one setting. */
std::string parameter_write(const ParameterSetting &setting);

/* The parameter's name = value as written in the file, for log lines. */
std::string describe(const ParameterSetting &setting);

/* Hands each setting, in order, to `write` (the module's loop_detect write
 * handler; its result is the handler's: bytes taken or -errno). Stops at
 * the first refusal and returns "PATH:LINE: NAME = VALUE: refused by the
 * module (reason)"; empty when all were taken. */
std::string apply_parameters(const std::string &path, const std::vector<ParameterSetting> &settings,
                             const std::function<int(std::string_view text)> &write);

/* The status file beside a shut-port record: its ".state" becomes ".status"
 * (/run/loopdetect.state: /run/loopdetect.status), else ".status" is added. */
std::string status_file_for(const std::string &state_file);

/* ADDR:PORT for the metrics endpoint: an IPv4 address or [IPv6], a port
 * 1..65535. Empty, or why not. */
std::string check_listen_address(std::string_view text);

} // namespace loopdetectd
