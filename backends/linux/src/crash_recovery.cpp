/* crash_recovery.cpp - bringing back the ports a killed instance left shut,
 * and keeping what this instance may not or cannot bring back. */
#include "linux_backend/gateway.hpp"

namespace linux_backend {

// Sorts each leftover entry into one of three outcomes: brought up and dropped from the result,
// kept with its origin because it is not this instance's to touch, or taken over as this
// instance's own because bringing it up failed. Nothing is written to the record here; the caller
// gets the entries that must stay in it.
std::vector<ShutPort> Gateway::bring_back(const RecordContents &left, unsigned long long netns,
                                          const std::string &record_path) {
    for (const std::string &problem : left.problems)
        log(LogLevel::Error, record_path + ": " + problem);
    std::vector<ShutPort> keep;
    for (const ShutPort &entry : left.ports) {
        /* An entry an earlier instance kept names its own origin. */
        const unsigned long long from_netns = entry.kept ? entry.netns : left.netns;
        // In the header's sample record, gw3 gets pid 4711 from the top of the file, while lan3
        // gets 4000 from its own line.
        const long from_pid = entry.kept ? entry.pid : left.pid;
        const std::string who =
            "loopdetectd" + (from_pid ? " pid " + std::to_string(from_pid) : std::string());
        ShutPort kept = entry;
        kept.kept = true;
        kept.netns = from_netns;
        kept.pid = from_pid;

        // An unknown namespace (0) matches nothing, not even another 0: the same name elsewhere
        // may be a different interface.
        if (from_netns == 0 || netns == 0 || from_netns != netns) {
            log(LogLevel::Error, record_path + " lists " + entry.name + ", shut by " + who +
                                     (from_netns == 0 ? " in an unknown network namespace"
                                                      : " in another network namespace") +
                                     ": not touched here, kept in the record");
            keep.push_back(kept);
            continue;
        }
        // Port numbers start at 1, so 0 is free to mean no match.
        unsigned p = 0;
        for (unsigned i = 1; i <= port_count(); i++)
            if (ports_[i - 1].name == entry.name)
                p = i;
        if (p == 0) {
            log(LogLevel::Error, record_path + " lists " + entry.name + ", shut by " + who +
                                     ", which is not one of this instance's ports (--port): "
                                     "not brought up, kept in the record");
            keep.push_back(kept);
            continue;
        }

        Port &port = ports_[p - 1];
        const int err = entry.kind == PortKind::Admin
                            ? ifctl_.set_up(port.ifindex, true)
                            : phy_power(port.ifindex, entry.mii_phy, true);
        if (err != 0) {
            log(LogLevel::Error, "cannot bring back " + port_text(p) + ", shut by " + who + ": " +
                                     errno_text(err) +
                                     "; kept in the record, retried when the interface is back");
            port.reopen_failed = true;
            // Clearing kept and the origin makes own() true, so the record's remove() and
            // rename(), which skip kept entries, can act on it later.
            ShutPort own = entry;
            own.kept = false;
            own.netns = 0;
            own.pid = 0;
            keep.push_back(own);
        } else {
            log(LogLevel::Notice,
                entry.name + " brought back up: " + who + " had shut it and did not stop");
        }
    }
    return keep;
}

} // namespace linux_backend
