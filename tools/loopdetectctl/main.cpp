/* loopdetectctl - what a running loopdetectd tells about its ports.
 *
 *   loopdetectctl [-s FILE | -n NETNS | -c CONFIG] status [-j] [-p]
 *
 * Reads the status file the daemon keeps beside its shut-port record
 * (/run/loopdetect.status; /run/loopdetect.NETNS.status for a daemon started
 * with --netns NETNS; or the one of the configuration file's state_file).
 * It only reads: state is changed through the control files, never here. */
#include "config_file.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace {

using nlohmann::json;

constexpr int kExitNoDaemon = 1;
constexpr int kExitBadInput = 2;
constexpr const char *kDefaultStateFile = "/run/loopdetect.state";

std::string local_time(double t) {
    const time_t whole = static_cast<time_t>(std::floor(t));
    tm local{};
    ::localtime_r(&whole, &local);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

double now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string number(const json &j, const char *key) {
    const auto it = j.find(key);
    return it == j.end() ? "?" : it->dump();
}

/* "port 3 (gw3)" when the port is in the list. */
std::string port_name(const json &ports, unsigned p) {
    for (const json &q : ports)
        if (q.value("port", 0u) == p)
            return "port " + std::to_string(p) + " (" + q.value("interface", "?") + ")";
    return "port " + std::to_string(p);
}

std::string why_shut(const json &port, const json &ports) {
    const json &by = port.at("shut_by");
    const std::string kind = by.value("loop_type", "");
    if (kind == "manual")
        return "closed through operate_lanport";
    std::string s = "loop type " + kind;
    if (by.contains("probe_port") && by.contains("ingress_port"))
        s += ": the probe for " + port_name(ports, by["probe_port"].get<unsigned>()) +
             " came back on " + port_name(ports, by["ingress_port"].get<unsigned>());
    else if (by.contains("ingress_port"))
        s += ": a probe came back on " + port_name(ports, by["ingress_port"].get<unsigned>());
    return s;
}

std::string counts(const json &by_kind) {
    std::uint64_t total = 0;
    for (const auto &[kind, n] : by_kind.items())
        total += n.get<std::uint64_t>();
    std::string s = std::to_string(total);
    if (total != 0) {
        std::string parts;
        for (const auto &[kind, n] : by_kind.items())
            if (n.get<std::uint64_t>() != 0)
                parts += (parts.empty() ? "" : ", ") +
                         std::string(kind == "manual" ? "" : "type ") + kind + ": " + n.dump();
        s += " (" + parts + ")";
    }
    return s;
}

/* Where this process reaches the daemon's control files: its control dir,
 * or, when the daemon has a mount namespace of its own (a service manager's
 * sandbox), the same path through /proc/PID/root. Reading another
 * process's namespace link takes root; without it the dir is given as is. */
std::string control_files_here(long pid, const std::string &dir) {
    char ours[64] = {}, theirs[64] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/mnt";
    if (::readlink("/proc/self/ns/mnt", ours, sizeof(ours) - 1) <= 0 ||
        ::readlink(link.c_str(), theirs, sizeof(theirs) - 1) <= 0 || std::strcmp(ours, theirs) == 0)
        return dir;
    return "/proc/" + std::to_string(pid) + "/root" + dir;
}

void print_text(const json &status) {
    const json &d = status.at("daemon");
    std::cout << "loopdetectd " << d.value("version", "?") << ", pid " << number(d, "pid")
              << ", since " << local_time(d.value("started", 0.0)) << ", station MAC "
              << d.value("station_mac", "?") << "\n";
    std::cout << "control files in "
              << control_files_here(d.value("pid", 0L), d.value("control_dir", "?")) << "/kelvra\n";
    const json &ports = status.at("ports");
    const double t = now();
    for (const json &p : ports) {
        const std::string state = p.value("state", "?");
        std::cout << "port " << p.value("port", 0u) << "  " << p.value("interface", "?") << "  "
                  << state << " since " << local_time(p.value("since", 0.0));
        if (state != "up")
            std::cout << ", " << why_shut(p, ports);
        std::cout << "\n";
        if (!p.value("present", true))
            std::cout << "    interface gone (deleted or moved away): watched for its return\n";
        if (p.value("reopen_failed", false))
            std::cout << "    its reopening did not take: kept shut in the record, retried\n";
        if (p.contains("reopens_at") && p["reopens_at"].is_number()) {
            const double at = p["reopens_at"].get<double>();
            const long in = std::lround(std::max(0.0, at - t));
            std::cout << "    reopens at " << local_time(at) << " (in " << in << " s)\n";
        }
        const json &c = p.at("counters");
        std::cout << "    frames " << number(c, "rx_frames") << ", probes taken "
                  << number(c, "probes_taken") << ", dropped " << number(c, "rx_drops") << ", sent "
                  << number(c, "tx_frames") << " (" << number(c, "tx_errors") << " failed)\n";
        std::cout << "    shut " << counts(p.at("shutdowns")) << ", reopened "
                  << counts(p.at("reopenings")) << "\n";
    }
}

/* The status file: given, else beside the configuration file's record,
 * else the default record's. */
std::string status_path(const std::string &given, const std::string &netns,
                        const std::string &config, bool config_given, std::string &error) {
    if (!given.empty())
        return given;
    if (!netns.empty())
        return loopdetectd::status_file_for("/run/loopdetect." + netns + ".state");
    const std::string path = config_given ? config : loopdetectd::kDefaultConfigFile;
    if (config_given || ::access(path.c_str(), F_OK) == 0) {
        auto read = loopdetectd::read_config(path);
        if (const std::string *why = std::get_if<std::string>(&read)) {
            error = *why;
            return {};
        }
        const auto &f = std::get<loopdetectd::ConfigFile>(read);
        if (f.state_file)
            return loopdetectd::status_file_for(*f.state_file);
        if (f.netns)
            return loopdetectd::status_file_for("/run/loopdetect." + *f.netns + ".state");
    }
    return loopdetectd::status_file_for(kDefaultStateFile);
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"loopdetectctl: the state of a running loopdetectd's ports", "loopdetectctl"};
    app.set_version_flag("--version", std::string("loopdetectctl ") + LOOPDETECT_VERSION);
    std::string file, netns, config;
    app.add_option("-s,--status-file", file,
                   "the daemon's status file (default /run/loopdetect.status)")
        ->type_name("FILE");
    app.add_option("-n,--netns", netns, "the daemon started with --netns NAME")->type_name("NAME");
    app.add_option("-c,--config", config,
                   std::string("the daemon's configuration file (default ") +
                       loopdetectd::kDefaultConfigFile + "): its state_file")
        ->type_name("FILE");
    app.require_subcommand(1);
    CLI::App *status = app.add_subcommand(
        "status", "each port: interface, up/shut/asleep, why, since when, when it reopens, "
                  "counters");
    bool as_json = false, pretty = false;
    status->add_flag("-j,--json", as_json, "the same as JSON");
    status->add_flag("-p,--pretty", pretty, "indented JSON");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion &) {
        std::cout << app.version() << "\n";
        return 0;
    } catch (const CLI::ParseError &e) {
        std::cerr << "loopdetectctl: " << e.what() << " (see loopdetectctl --help)\n";
        return kExitBadInput;
    }

    std::string error;
    if (netns.find('/') != std::string::npos) {
        std::cerr << "loopdetectctl: --netns: '" << netns << "' is not a namespace name\n";
        return kExitBadInput;
    }
    const std::string path = status_path(file, netns, config, app.count("--config") > 0, error);
    if (path.empty()) {
        std::cerr << "loopdetectctl: " << error << "\n";
        return kExitBadInput;
    }
    std::ifstream in(path);
    if (!in) {
        std::cerr << "loopdetectctl: cannot read " << path << ": " << std::strerror(errno)
                  << " (is loopdetectd running?)\n";
        return kExitNoDaemon;
    }
    std::stringstream text;
    text << in.rdbuf();
    json parsed;
    try {
        parsed = json::parse(text.str());
        if (!parsed.contains("ports") || !parsed.contains("daemon"))
            throw std::runtime_error("no daemon or ports in it");
        const long pid = parsed["daemon"].value("pid", 0L);
        if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
            std::cerr << "loopdetectctl: " << path << " was left by loopdetectd pid " << pid
                      << ", which is no longer running\n";
            return kExitNoDaemon;
        }
        if (as_json) {
            std::cout << parsed.at("ports").dump(pretty ? 2 : -1) << "\n";
        } else {
            print_text(parsed);
        }
    } catch (const std::exception &e) {
        std::cerr << "loopdetectctl: " << path << " is not a status file: " << e.what() << "\n";
        return kExitNoDaemon;
    }
    return 0;
}
