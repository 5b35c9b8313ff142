/* status.cpp - the ports' state as the gateway's power changes tell it. */
#include "status.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace loopdetectd {

using linux_backend::Context;
using linux_backend::Gateway;
using linux_backend::PowerChange;

// Keeps a record for each port of whether it is up, shut by a loop or asleep, and turns that
// record into text. start() must come first: it builds the vector that the other methods update or
// read, and a change for a port not in it is dropped. power_changed() moves a port between states
// and counts, while refresh() overlays what the gateway knows (counters, name, presence) without
// touching the state. summary() and status_json() only read the result, and replace_file() puts a
// text on disk in one step.
const char *state_name(PortState state) {
    switch (state) {
    case PortState::Up:
        return "up";
    case PortState::Shut:
        return "shut";
    case PortState::Asleep:
        return "asleep";
    }
    return "?";
}

// The names are gathered in port order because the other overload numbers ports by position. It
// also resets everything, so refresh() has to come after it.
void StatusBoard::start(const Gateway &gw, double now) {
    std::vector<std::string> names;
    for (unsigned p = 1; p <= gw.port_count(); p++)
        names.push_back(gw.port(p).name);
    start(names, now);
    refresh(gw);
}

// Starting again discards the whole history: states, counts and last detections.
void StatusBoard::start(const std::vector<std::string> &interfaces, double now) {
    ports_.clear();
    for (std::size_t i = 0; i < interfaces.size(); i++) {
        PortStatus s;
        s.port = static_cast<unsigned>(i + 1);
        s.interface = interfaces[i];
        s.since = now;
        // Zero entries for every kind, so "1", "2" and "manual" appear in the JSON before anything
        // has happened.
        for (const char *kind : kLoopKinds)
            s.shutdowns[kind] = s.reopenings[kind] = 0;
        ports_.push_back(std::move(s));
    }
}

// Brings one port's record in line with a power change. A shutdown by a loop also touches the
// other shut ports, since they share its reopening time.
void StatusBoard::power_changed(const PowerChange &change, double now,
                                std::optional<double> reopens_at) {
    // Ports count from 1, so 0 has no slot in the vector and is ignored like a number past the
    // end.
    if (change.port < 1 || change.port > ports_.size())
        return;
    PortStatus &s = ports_[change.port - 1];
    s.since = now;
    // Both port numbers are cleared first because the branches below set two, one or none of them;
    // a leftover would be reported as the cause of this shutdown.
    if (change.down) {
        s.probe_port.reset();
        s.ingress_port.reset();
        if (change.context == Context::ControlFile) {
            /* operate_lanport: the port sleeps through recoveries. */
            s.state = PortState::Asleep;
            s.loop_kind = "manual";
            s.reopens_at.reset();
        } else {
            s.state = PortState::Shut;
            if (change.probe_port) {
                // A probe of port 2 that came back on port 2 is kind "1"; the same probe arriving
                // on port 3 is kind "2".
                s.loop_kind = *change.probe_port == change.ingress_port ? "1" : "2";
                s.probe_port = change.probe_port;
                s.ingress_port = change.ingress_port;
            } else {
                /* The frame's port-bit byte named no port: counted as a loop
                 * through another port. */
                s.loop_kind = "2";
                s.ingress_port = change.ingress_port;
            }
            // Set for loops only and not cleared on reopening, so a port that is up again still
            // shows when its last loop was seen.
            s.last_detection = now;
            s.reopens_at = reopens_at;
        }
        s.shutdowns[s.loop_kind]++;
        /* The recovery timer is one for every port: a new shutdown moves it
         * for the ports shut before. */
        for (PortStatus &other : ports_)
            if (other.state == PortState::Shut)
                other.reopens_at = reopens_at;
    } else {
        // Has to run before the state and kind are reset below. An up change for a port already up
        // counts nothing: shut by kind "2" and then reported up twice gives one reopening.
        if (s.state != PortState::Up && !s.loop_kind.empty())
            s.reopenings[s.loop_kind]++;
        s.state = PortState::Up;
        s.loop_kind.clear();
        s.probe_port.reset();
        s.ingress_port.reset();
        s.reopens_at.reset();
    }
}

// Sleeping ports are passed over: the timer does not reopen them, so their time stays empty.
void StatusBoard::set_reopen_time(std::optional<double> at) {
    for (PortStatus &s : ports_)
        if (s.state == PortState::Shut)
            s.reopens_at = at;
}

// State, since and the shutdown counts are left alone; they change through power_changed(). A port
// numbered above the gateway's count keeps its last figures.
void StatusBoard::refresh(const Gateway &gw) {
    for (PortStatus &s : ports_)
        if (s.port <= gw.port_count()) {
            const Gateway::Port &port = gw.port(s.port);
            s.counters = port.counters;
            s.interface = port.name; /* a renamed interface stays the port */
            set_presence(s.port, port.present, port.reopen_failed);
        }
}

void StatusBoard::set_presence(unsigned p, bool present, bool reopen_failed) {
    if (p < 1 || p > ports_.size())
        return;
    ports_[p - 1].present = present;
    ports_[p - 1].reopen_failed = reopen_failed;
}

// Shut and asleep exclude each other, but gone and not reopened are tested separately, so one port
// can be named more than once: "4 ports, 1 shut by a loop (gw3), 1 gone (gw3)".
std::string StatusBoard::summary() const {
    std::string shut, asleep, gone, failed;
    unsigned n_shut = 0, n_asleep = 0, n_gone = 0, n_failed = 0;
    for (const PortStatus &s : ports_) {
        if (s.state == PortState::Shut) {
            // The old value of the counter decides on the comma: 0 gives none before the first
            // name, 1 and up put one before the next.
            shut += (n_shut++ ? ", " : "") + s.interface;
        } else if (s.state == PortState::Asleep) {
            asleep += (n_asleep++ ? ", " : "") + s.interface;
        }
        if (!s.present)
            gone += (n_gone++ ? ", " : "") + s.interface;
        if (s.reopen_failed)
            failed += (n_failed++ ? ", " : "") + s.interface;
    }
    std::string line = std::to_string(ports_.size()) + " ports";
    line += n_shut ? ", " + std::to_string(n_shut) + " shut by a loop (" + shut + ")" : ", no loop";
    if (n_asleep)
        line += ", " + std::to_string(n_asleep) + " asleep (" + asleep + ")";
    if (n_gone)
        line += ", " + std::to_string(n_gone) + " gone (" + gone + ")";
    if (n_failed)
        line += ", " + std::to_string(n_failed) + " not reopened, retried (" + failed + ")";
    return line;
}

std::string status_json(const DaemonFacts &facts, const std::vector<PortStatus> &ports) {
    using nlohmann::json;
    json out;
    out["daemon"] = {{"version", facts.version},         {"pid", facts.pid},
                     {"started", facts.started},         {"config_file", facts.config_file},
                     {"control_dir", facts.control_dir}, {"station_mac", facts.station_mac}};
    json list = json::array();
    for (const PortStatus &s : ports) {
        json p = {
            {"port", s.port},   {"interface", s.interface}, {"state", state_name(s.state)},
            {"since", s.since}, {"present", s.present},     {"reopen_failed", s.reopen_failed}};
        if (s.state != PortState::Up) {
            // The double braces matter: a list of one key-value pair becomes an object, whereas
            // single braces would make an array of two strings.
            json why = {{"loop_type", s.loop_kind}};
            if (s.probe_port)
                why["probe_port"] = *s.probe_port;
            if (s.ingress_port)
                why["ingress_port"] = *s.ingress_port;
            p["shut_by"] = why;
        }
        // Written as null when empty, so readers find these two keys on every port, unlike
        // probe_port and ingress_port, which are left out.
        p["reopens_at"] = s.reopens_at ? json(*s.reopens_at) : json(nullptr);
        p["last_detection"] = s.last_detection ? json(*s.last_detection) : json(nullptr);
        const auto &c = s.counters;
        p["counters"] = {{"rx_frames", c.rx_frames},      {"probes_taken", c.rx_consumed},
                         {"rx_drops", c.rx_kernel_drops}, {"rx_errors", c.rx_errors},
                         {"tx_frames", c.tx_frames},      {"tx_errors", c.tx_errors}};
        p["shutdowns"] = s.shutdowns;
        p["reopenings"] = s.reopenings;
        list.push_back(std::move(p));
    }
    out["ports"] = std::move(list);
    return out.dump(2) + "\n";
}

std::string replace_file(const std::string &path, std::string_view text) {
    /* A fresh name beside it, never followed if someone put a link there;
     * then renamed over the old file, so a reader sees one whole status. */
    const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
    ::unlink(tmp.c_str());
    // O_EXCL makes the open fail if the name has reappeared since the unlink, instead of writing
    // into a file that is not ours.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return "cannot write " + tmp + ": " + std::strerror(errno);
    std::size_t done = 0;
    int err = 0;
    // write() may take only part of the text: if 4096 of 5000 bytes go out, the next round sends
    // the remaining 904 from offset 4096.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved at once, since the calls that follow may overwrite errno before the message is
            // built.
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0644); /* whatever the umask: any user may read it */
    ::close(fd);
    // The rename happens only after every byte was written, so a failed write leaves the old file
    // in place. The temporary name is in the same directory because rename() cannot cross file
    // systems.
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return "cannot write " + path + ": " + std::strerror(err);
    }
    return {};
}

} // namespace loopdetectd
