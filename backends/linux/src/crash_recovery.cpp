/* crash_recovery.cpp - bringing back the ports a killed instance left shut. */
#include "linux_backend/crash_recovery.hpp"

#include "linux_backend/bmcr.hpp"
#include "linux_backend/netif.hpp"

#include "loopdetect.hpp"

#include <sys/stat.h>

namespace linux_backend {

unsigned long long current_netns() {
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0)
        return 0;
    return static_cast<unsigned long long>(st.st_ino);
}

void bring_back(const RecordContents &left, unsigned long long netns,
                const std::string &record_path, const LogSink &log) {
    const auto say = [&](LogLevel l, const std::string &s) {
        if (log)
            log(l, s);
    };
    for (const std::string &problem : left.problems)
        say(LogLevel::Error, record_path + ": " + problem);
    if (left.ports.empty())
        return;
    const std::string who =
        "loopdetectd" + (left.pid ? " pid " + std::to_string(left.pid) : std::string());
    if (left.netns != 0 && netns != 0 && left.netns != netns) {
        say(LogLevel::Error, record_path + " lists ports shut by " + who +
                                 " in another network namespace; they are not touched here");
        return;
    }
    InterfaceControl ifctl;
    for (const ShutPort &port : left.ports) {
        int err = 0;
        if (port.kind == PortKind::Admin) {
            err = ifctl.set_up(port.name, true);
        } else {
            u16 bmcr = 0;
            err = ifctl.mii_read(port.name, port.mii_phy, MII_BMCR, bmcr);
            if (err == 0 && (bmcr & BMCR_POWER_DOWN_BIT))
                err = ifctl.mii_write(
                    port.name, port.mii_phy, MII_BMCR,
                    static_cast<u16>((bmcr & ~BMCR_POWER_DOWN_BIT) | BMCR_RESTART_AN_BIT));
        }
        if (err != 0)
            say(LogLevel::Error,
                "cannot bring back " + port.name + ", shut by " + who + ": " + errno_text(err));
        else
            say(LogLevel::Notice,
                port.name + " brought back up: " + who + " had shut it and did not stop");
    }
}

} // namespace linux_backend
