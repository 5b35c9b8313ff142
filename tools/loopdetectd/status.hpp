/* status.hpp - what loopdetectd tells about its ports: up, shut by a loop or
 * asleep (closed through operate_lanport), why and since when, when the
 * recovery timer reopens them, the driver's counters, and how often each
 * was shut and reopened per loop type. Fed from the gateway's power
 * changes on the event loop's thread; written as JSON to the status file
 * and turned into metrics. */
#pragma once

#include "linux_backend/gateway.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace loopdetectd {

enum class PortState { Up, Shut, Asleep };
const char *state_name(PortState state);

/* Labels of the loop kinds counted: "1" (a port's own probe came back),
 * "2" (another port's), "manual" (closed through operate_lanport). */
constexpr const char *kLoopKinds[] = {"1", "2", "manual"};

struct PortStatus {
    unsigned port = 0;
    std::string interface;
    PortState state = PortState::Up;
    double since = 0; /* unix time of the last change (or the start) */
    /* Why a shut port is shut: the loop kind, and for a loop the port whose
     * probe came back and the port it came back on. */
    std::string loop_kind;
    std::optional<unsigned> probe_port, ingress_port;
    std::optional<double> reopens_at; /* a shut port: when the recovery timer fires */
    std::optional<double> last_detection;
    linux_backend::PortCounters counters;
    std::map<std::string, std::uint64_t> shutdowns, reopenings; /* by loop kind */
    /* The daemon's own view, which the module cannot have: the interface is
     * gone (deleted or moved away), or a reopening did not take and is
     * retried; the port stays shut in the record meanwhile. */
    bool present = true;
    bool reopen_failed = false;
};

struct DaemonFacts {
    std::string version;
    long pid = 0;
    double started = 0;
    std::string config_file;
    std::string control_dir;
    std::string station_mac;
};

class StatusBoard {
  public:
    void start(const linux_backend::Gateway &gw, double now);
    /* Port p is interfaces[p - 1]; every port up since `now`. */
    void start(const std::vector<std::string> &interfaces, double now);
    /* A power change of the gateway; `reopens_at` is the recovery timer's
     * expiry as it will be armed for a shutdown. */
    void power_changed(const linux_backend::PowerChange &change, double now,
                       std::optional<double> reopens_at);
    /* The recovery timer's expiry (empty: not pending) for every shut port. */
    void set_reopen_time(std::optional<double> at);
    /* Counters, names and presence taken afresh from the gateway. */
    void refresh(const linux_backend::Gateway &gw);
    /* What refresh takes for port p besides its counters. */
    void set_presence(unsigned p, bool present, bool reopen_failed);

    const std::vector<PortStatus> &ports() const { return ports_; }
    const PortStatus &port(unsigned p) const { return ports_.at(p - 1); }
    /* One line for the service manager: "4 ports, 1 shut by a loop (gw3)",
     * and the ports that are gone or could not be reopened. */
    std::string summary() const;

  private:
    std::vector<PortStatus> ports_;
};

/* Replaces the file whole, mode 0644: written under a fresh name beside it
 * (never through a link someone put there), then renamed over it, so a
 * reader sees all of the old text or all of the new. Empty, or why not. */
std::string replace_file(const std::string &path, std::string_view text);

/* The status file: {"daemon": {...}, "ports": [{...}, ...]}. */
std::string status_json(const DaemonFacts &facts, const std::vector<PortStatus> &ports);

} // namespace loopdetectd
