/* config_file.cpp - reading the `key = value` configuration file. */
#include "config_file.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace loopdetectd {
namespace {

using linux_backend::kInterfaceNameMax;

constexpr std::size_t kMaxLine = 1024;
constexpr std::size_t kMaxFileSize = 64 * 1024;
/* The control file reads a value with "%255s". */
constexpr std::size_t kMaxParameterValue = 255;

enum class Key {
    Port,
    EightPort,
    Operator,
    Reverse,
    Mac,
    ControlDir,
    StateFile,
    Netns,
    MetricsListen,
    MetricsFile,
    Parameter,
};

struct KeyInfo {
    Key key;
    unsigned index = 0; /* Parameter: the listing's row */
};

std::optional<KeyInfo> key_of(std::string_view name) {
    static const std::map<std::string_view, Key, std::less<>> keys = {
        {"port", Key::Port},
        {"eight_port", Key::EightPort},
        {"operator", Key::Operator},
        {"reverse", Key::Reverse},
        {"mac", Key::Mac},
        {"control_dir", Key::ControlDir},
        {"state_file", Key::StateFile},
        {"netns", Key::Netns},
        {"metrics_listen", Key::MetricsListen},
        {"metrics_file", Key::MetricsFile},
    };
    if (const auto it = keys.find(name); it != keys.end())
        return KeyInfo{it->second};
    for (unsigned i = 0; i < std::size(kParameterNames); i++)
        if (kParameterNames[i] == name)
            return KeyInfo{Key::Parameter, i};
    return std::nullopt;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::optional<bool> parse_bool(std::string_view v) {
    for (const char *yes : {"yes", "true", "on", "1"})
        if (v == yes)
            return true;
    for (const char *no : {"no", "false", "off", "0"})
        if (v == no)
            return false;
    return std::nullopt;
}

std::string quoted(std::string_view v) {
    return "'" + std::string(v) + "'";
}

/* Why `v` is no value for `key`, or empty; sets the file's field. */
std::string take(ConfigFile &f, const KeyInfo &k, std::string_view name, std::string_view v,
                 unsigned line) {
    const auto flag = [&](std::optional<bool> &field) -> std::string {
        const auto b = parse_bool(v);
        if (!b)
            return std::string(name) + " wants yes or no, not " + quoted(v);
        field = b;
        return {};
    };
    const auto path = [&](std::optional<std::string> &field) -> std::string {
        if (v.front() != '/')
            return std::string(name) + " wants an absolute path, not " + quoted(v);
        field = std::string(v);
        return {};
    };
    switch (k.key) {
    case Key::Port:
        if (v.size() > kInterfaceNameMax || v == "." || v == ".." ||
            v.find_first_of("/: ") != std::string_view::npos)
            return quoted(v) + " is not an interface name";
        f.ports.emplace_back(v);
        return {};
    case Key::EightPort:
        return flag(f.eight_port);
    case Key::Operator:
        return flag(f.operator_edition);
    case Key::Reverse:
        return flag(f.reverse);
    case Key::Mac:
        f.mac = linux_backend::parse_mac(v);
        if (!f.mac)
            return quoted(v) + " is not a MAC address (six hex bytes, 02:00:00:00:00:01)";
        return {};
    case Key::ControlDir:
        return path(f.control_dir);
    case Key::StateFile:
        return path(f.state_file);
    case Key::MetricsFile:
        return path(f.metrics_file);
    case Key::Netns:
        if (v.find('/') != std::string_view::npos || v == "." || v == "..")
            return quoted(v) + " is not a namespace name";
        f.netns = std::string(v);
        return {};
    case Key::MetricsListen:
        if (std::string why = check_listen_address(v); !why.empty())
            return "metrics_listen: " + why;
        f.metrics_listen = std::string(v);
        return {};
    case Key::Parameter:
        if (v.size() > kMaxParameterValue)
            return std::string(name) + ": a value of at most " +
                   std::to_string(kMaxParameterValue) + " characters";
        f.parameters.push_back({line, k.index, std::string(v)});
        return {};
    }
    return "unhandled key";
}

} // namespace

std::variant<ConfigFile, ConfigError> parse_config(std::string_view text) {
    ConfigFile f;
    std::map<std::string, unsigned, std::less<>> first_line; /* keys given once */
    unsigned line_no = 0;
    if (text.starts_with("\xEF\xBB\xBF")) /* a UTF-8 byte order mark some editors write */
        text.remove_prefix(3);
    while (!text.empty()) {
        line_no++;
        const std::size_t nl = text.find('\n');
        const std::string_view raw = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const auto error = [line_no](std::string reason) {
            return ConfigError{line_no, std::move(reason)};
        };

        if (raw.size() > kMaxLine)
            return error("line longer than " + std::to_string(kMaxLine) + " characters");
        for (const char c : raw)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r') || c == 0x7f)
                return error("control character in the line");
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return error("not a 'key = value' line: " + quoted(line));
        const std::string_view name = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (name.empty())
            return error("no key before '='");
        const std::optional<KeyInfo> key = key_of(name);
        if (!key)
            return error("unknown key " + quoted(name));
        if (value.empty())
            return error(std::string(name) + " has no value");
        if (value.find_first_of(" \t") != std::string_view::npos)
            return error(std::string(name) + ": the value is one word, not " + quoted(value));
        if (key->key != Key::Port) {
            const auto [it, fresh] = first_line.try_emplace(std::string(name), line_no);
            if (!fresh)
                return error(std::string(name) + " given again (first on line " +
                             std::to_string(it->second) + ")");
        }
        if (std::string why = take(f, *key, name, value, line_no); !why.empty())
            return error(why);
    }
    return f;
}

std::variant<ConfigFile, std::string> read_config(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return path + ": " + std::strerror(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return path + ": not a regular file";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return path + ": writable by group or others; it says which interfaces are shut, so "
                      "only its owner may write it (chmod go-w)";
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return path + ": owned by uid " + std::to_string(st.st_uid) +
               ", neither root nor this user";
    if (static_cast<std::size_t>(st.st_size) > kMaxFileSize)
        return path + ": larger than " + std::to_string(kMaxFileSize) + " bytes";
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return path + ": " + std::strerror(errno);
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxFileSize)
            return path + ": larger than " + std::to_string(kMaxFileSize) + " bytes";
    }
    auto parsed = parse_config(text);
    if (const ConfigError *e = std::get_if<ConfigError>(&parsed))
        return path + (e->line ? ":" + std::to_string(e->line) : std::string()) + ": " + e->reason;
    return std::get<ConfigFile>(std::move(parsed));
}

std::string parameter_write(const ParameterSetting &setting) {
    return std::to_string(setting.index) + "  " + setting.value + "\n";
}

std::string describe(const ParameterSetting &setting) {
    return std::string(kParameterNames[setting.index]) + " = " + setting.value;
}

std::string apply_parameters(const std::string &path, const std::vector<ParameterSetting> &settings,
                             const std::function<int(std::string_view text)> &write) {
    for (const ParameterSetting &s : settings) {
        const int r = write(parameter_write(s));
        if (r < 0)
            return path + ":" + std::to_string(s.line) + ": " + describe(s) +
                   ": refused by the module (" + std::strerror(-r) + ")";
    }
    return {};
}

std::string status_file_for(const std::string &state_file) {
    constexpr std::string_view suffix = ".state";
    if (state_file.size() > suffix.size() && state_file.ends_with(suffix))
        return state_file.substr(0, state_file.size() - suffix.size()) + ".status";
    return state_file + ".status";
}

std::string check_listen_address(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return quoted(text) + " is not ADDR:PORT";
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        return quoted(port) + " is not a port number (1-65535)";
    unsigned char addr[16];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (::inet_pton(AF_INET6, std::string(host).c_str(), addr) != 1)
            return quoted(host) + " is not an IPv6 address";
        return {};
    }
    if (::inet_pton(AF_INET, std::string(host).c_str(), addr) != 1)
        return quoted(host) + " is not an IPv4 address (or [IPv6])";
    return {};
}

} // namespace loopdetectd
