/* links.cpp - ports by identity: the kernel's link events, a port that goes
 * and comes back, a rename, a shut port set up behind the module's back, and
 * the administrative power of a port without MII access. Runs on the event
 * loop's thread, outside the module's contexts. */
#include "linux_backend/gateway.hpp"

#include "internal.hpp"

#include "loopdetect.hpp"

#include <cerrno>
#include <net/if.h>
#include <unistd.h>

namespace linux_backend {

// Reads the control register, changes the power bit and writes it back, so the other settings
// survive. Returns 0 or an error number.
int Gateway::phy_power(int ifindex, u16 phy, bool up) {
    u16 bmcr = 0;
    if (int err = ifctl_.mii_read(ifindex, phy, MII_BMCR, bmcr); err != 0)
        return err;
    // The bit is set when the PHY is down, so bit clear and `up` true, or bit set and `up` false,
    // need no write. This also keeps a running link from negotiating again for nothing.
    if (((bmcr & BMCR_POWER_DOWN_BIT) == 0) == up)
        return 0; /* already so */
    /* Powered up, auto-negotiation starts again, as the module's reopening does. */
    const u16 value = up ? static_cast<u16>((bmcr & ~BMCR_POWER_DOWN_BIT) | BMCR_RESTART_AN_BIT)
                         : static_cast<u16>(bmcr | BMCR_POWER_DOWN_BIT);
    return ifctl_.mii_write(ifindex, phy, MII_BMCR, value);
}

// Switches the interface's own up flag; p counts from 1 and is not checked here. A successful
// reopening clears the record entry, while a failed one keeps it and sets reopen_failed for
// retry_reopen.
int Gateway::set_power(unsigned p, bool up) {
    Port &port = ports_[p - 1];
    /* A port that is gone is not called by its old index: that may be another's now. */
    const int err = port.present ? ifctl_.set_up(port.ifindex, up) : ENODEV;
    if (up && err == 0) {
        port.reopen_failed = false;
        if (record_ != nullptr)
            if (std::string e = record_->remove(port.name); !e.empty())
                log(LogLevel::Error, e);
    } else if (up) {
        port.reopen_failed = true;
        log(LogLevel::Error, port_text(p) + " could not be reopened: " + errno_text(err) +
                                 "; the shut-port record keeps it and it is retried when the "
                                 "interface is back");
    } else if (err != 0 && !port.present) {
        // The error is still returned; port_back does the setting down later if the port is shut
        // by then.
        log(LogLevel::Error, port_text(p) + " is gone: it is set down when it is back, as long "
                                            "as it is shut");
    } else if (err != 0) {
        log(LogLevel::Error, "cannot set " + port_text(p) + " down: " + errno_text(err));
    }
    return err;
}

void Gateway::link_events() {
    if (!links_->read([this](const LinkEvent &ev) { link_event(ev); }))
        resync_links();
}

// Looks first for a present port with the event's index. Failing that, a named new interface may
// be a port that went away.
void Gateway::link_event(const LinkEvent &ev) {
    for (unsigned p = 1; p <= port_count(); p++) {
        Port &port = ports_[p - 1];
        if (!port.present || port.ifindex != ev.ifindex)
            continue;
        if (ev.kind == LinkEvent::Kind::Deleted) {
            port_gone(p);
            return;
        }
        // The rename comes first, so that the steps below log and record under the new name.
        if (!ev.name.empty() && ev.name != port.name)
            port_renamed(p, ev.name);
        if (port.shut && (ev.flags & IFF_UP))
            hold_down(p, ev.sender);
        else if (port.reopen_failed)
            retry_reopen(p);
        return;
    }
    if (ev.kind == LinkEvent::Kind::Deleted || ev.name.empty())
        return;
    /* A new interface: one of the ports that went, by its name or its index. */
    for (unsigned p = 1; p <= port_count(); p++) {
        const Port &port = ports_[p - 1];
        // Either match will do: an interface made anew has the old name with a new index, while
        // one that comes back renamed may still have its old index.
        if (!port.present && (port.name == ev.name || port.ifindex == ev.ifindex)) {
            port_back(p, ev.ifindex, ev.name);
            return;
        }
    }
}

// Asks the kernel for the present state of each port and takes the same steps the lost events
// would have led to. The sender of a change is unknown here, hence the 0 given to hold_down.
void Gateway::resync_links() {
    log(LogLevel::Error, "link events were lost; looking at every port's interface afresh");
    for (unsigned p = 1; p <= port_count(); p++) {
        Port &port = ports_[p - 1];
        if (port.present) {
            std::string name;
            if (ifctl_.name(port.ifindex, name) != 0) {
                port_gone(p);
                continue;
            }
            if (name != port.name)
                port_renamed(p, name);
            if (port.shut)
                hold_down(p, 0);
            else if (port.reopen_failed)
                retry_reopen(p);
        } else {
            int ifindex = 0;
            if (ifctl_.index(port.name, ifindex) == 0)
                port_back(p, ifindex, port.name);
        }
    }
}

void Gateway::port_gone(unsigned p) {
    Port &port = ports_[p - 1];
    if (port.fd >= 0) {
        // The loop must let go of the descriptor before it is closed, as the number can be reused
        // at once.
        unwatch_port(p);
        ::close(port.fd);
        port.fd = -1;
    }
    port.ring.reset();
    port.candidates.reset();
    // From here on link_event ignores the old index for this port and waits for its return. The
    // shut and reopen_failed flags are left alone, so port_back can act on them.
    port.present = false;
    log(LogLevel::Error, port_text(p) + " is gone: its interface (index " +
                             std::to_string(port.ifindex) +
                             ") was deleted or moved to another namespace; the port is "
                             "unprotected until an interface named " +
                             port.name + " is back (its state is kept)");
}

void Gateway::port_back(unsigned p, int ifindex, const std::string &name) {
    Port &port = ports_[p - 1];
    if (name != port.name)
        port_renamed(p, name);
    std::string error;
    // On failure the port stays marked as gone, so a later link event or resync tries again.
    if (!open_port(port, p, ifindex, error)) {
        log(LogLevel::Error,
            port_text(p) + " is back but cannot be served: " + error + "; still unprotected");
        return;
    }
    port.ifindex = ifindex;
    port.present = true;
    watch_port(p);
    log(LogLevel::Notice, port_text(p) + " is back (interface index " + std::to_string(ifindex) +
                              "): protected again");
    // A new interface does not know that the port was shut, so the state is applied again. Shut
    // goes before a failed reopening, which matters just for a port meant to be up.
    if (port.shut) {
        const int err =
            port.mii ? phy_power(ifindex, port.mii_phy, false) : ifctl_.set_up(ifindex, false);
        if (err != 0)
            log(LogLevel::Error,
                "cannot hold " + port_text(p) + " down while it is shut: " + errno_text(err));
        else
            log(LogLevel::Notice, port_text(p) + " held down: it is shut for a loop");
    } else if (port.reopen_failed) {
        retry_reopen(p);
    }
}

void Gateway::port_renamed(unsigned p, const std::string &name) {
    Port &port = ports_[p - 1];
    const std::string old = port.name;
    port.name = name;
    if (record_ != nullptr)
        if (std::string e = record_->rename(old, name); !e.empty())
            log(LogLevel::Error, e);
    if (!config_.lock_dir.empty() && p <= port_locks_.size()) {
        long holder = 0;
        std::string error;
        // The lock on the new name is taken before the old one is removed, so the port is not
        // without a lock in between. If it cannot be had, the old lock stays and the port goes on
        // under its new name.
        if (auto lock = LockFile::take(lock_path(name), holder, error)) {
            if (port_locks_[p - 1])
                port_locks_[p - 1]->remove();
            port_locks_[p - 1] = std::move(lock);
        } else {
            log(LogLevel::Error,
                "cannot lock interface " + name + ": " +
                    (error.empty() ? "held by loopdetectd pid " + std::to_string(holder) : error));
        }
    }
    log(LogLevel::Notice, "port " + std::to_string(p) + ": interface " + old + " is now named " +
                              name + "; it stays port " + std::to_string(p));
}

void Gateway::hold_down(unsigned p, unsigned sender) {
    Port &port = ports_[p - 1];
    /* A PHY powered down stays down whatever the interface's flags say. */
    if (port.mii || !port.shut || !port.present)
        return;
    // The flags in an event may be out of date by the time it is read, so the interface is asked
    // again. Setting it down also brings an event, and this check ends the exchange there.
    bool up = false;
    if (ifctl_.is_up(port.ifindex, up) != 0 || !up)
        return; /* an old event: it is down by now */
    const int err = ifctl_.set_up(port.ifindex, false);
    const std::string who = sender != 0 ? "netlink port " + std::to_string(sender)
                                        : "someone (the kernel does not say who)";
    if (err != 0)
        log(LogLevel::Error,
            port_text(p) + " was set up by " + who +
                " while shut for a loop, and cannot be set down again: " + errno_text(err));
    else
        log(LogLevel::Notice,
            port_text(p) + " was set up by " + who + " while shut for a loop: set down again");
}

// Tries a failed reopening again when a link event or a resync touches the port. A port shut in
// the meantime is left down, and on failure the flag stays set for the next try.
void Gateway::retry_reopen(unsigned p) {
    Port &port = ports_[p - 1];
    if (!port.present || !port.reopen_failed || port.shut)
        return;
    const int err =
        port.mii ? phy_power(port.ifindex, port.mii_phy, true) : ifctl_.set_up(port.ifindex, true);
    if (err != 0) {
        log(LogLevel::Error, port_text(p) + " still cannot be reopened: " + errno_text(err));
        return;
    }
    port.reopen_failed = false;
    // The record entry is dropped after the port is really up; until then it still lists the port
    // as shut.
    if (record_ != nullptr)
        if (std::string e = record_->remove(port.name); !e.empty())
            log(LogLevel::Error, e);
    // The text starts with a colon because power_changed adds it directly after "reopened".
    power_changed(p, false, ": the reopening that had failed is done now");
}

} // namespace linux_backend
