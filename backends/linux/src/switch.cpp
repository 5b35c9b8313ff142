/* switch.cpp - the Linux gateway's switch hook: the port lookup, MII reads
 * and writes through the kernel's ioctls or a port's emulated control
 * register, and the shut-port record kept in step with each power change. */
#include "linux_backend/gateway.hpp"

#include "internal.hpp"
#include "linux_backend/frames.hpp"

#include "loopdetect.hpp"

#include <cerrno>

namespace linux_backend {

using detail::hex;

/* ---- switch ------------------------------------------------------------------------- */

int Gateway::lookup(u32 switch_port, u32 &handle) {
    // The range comes from the layout, not from the interfaces configured, which may be fewer.
    const unsigned count = static_cast<unsigned>(layout_port_count(config_));
    if (switch_port < 1 || switch_port > count) {
        log(LogLevel::Error, "switch: port lookup for switch port " + std::to_string(switch_port) +
                                 " failed: the switch has ports 1 to " + std::to_string(count));
        return -1;
    }
    // Mirrors the numbering: with 4 ports, switch port 1 is port 4 and switch port 4 is port 1.
    const unsigned p = config_.reverse ? count + 1 - switch_port : switch_port;
    // With 4 switch ports, 2 interfaces and reverse set, switch port 1 becomes port 4 and ends
    // here.
    if (p > ports_.size()) {
        log(LogLevel::Error, "switch: port lookup for " + port_text(p) + " failed: no interface");
        return -1;
    }
    const Port &port = ports_[p - 1];
    // The caller hands this handle back in later MII requests, where switch_hook decodes it into
    // port and PHY. An emulated port has no PHY of its own and uses 0.
    handle = phy_handle(p, port.mii ? port.mii_phy : 0);
    return 0;
}

// value is set only on success; on failure the caller's variable stays as it was.
int Gateway::mii_read(Port &port, u16 phy, u16 reg, u32 &value) {
    if (!port.mii) {
        if (reg != MII_BMCR) {
            log(LogLevel::Error, "switch: MII read of register " + std::to_string(reg) + " of " +
                                     port.name + " failed: only the control register is emulated");
            return -1;
        }
        value = port.bmcr.read();
        return 0;
    }
    u16 v = 0;
    /* A port that is gone has no PHY; its old index may be someone else's now. */
    const int err = port.present ? ifctl_.mii_read(port.ifindex, phy, reg, v) : ENODEV;
    if (err != 0) {
        log(LogLevel::Error, "switch: MII read of PHY " + std::to_string(phy) + " register " +
                                 std::to_string(reg) + " on " + port.name +
                                 " failed: " + errno_text(err));
        return -1;
    }
    value = v;
    return 0;
}

// p counts from 1. An emulated port turns the power bit into an interface change, a real one
// passes the write to its PHY. On both paths a shut port is recorded before its power goes, so a
// crash in between leaves an entry too many, not a dark port that nobody knows of.
int Gateway::mii_write(unsigned p, u16 phy, u16 reg, u32 value) {
    Port &port = ports_[p - 1];
    if (value > 0xFFFF) {
        /* All ones above bit 15: the value came from a read that failed. */
        log(LogLevel::Error, "switch: MII write of " + hex(value, 8) + " to register " +
                                 std::to_string(reg) + " of " + port_text(p) +
                                 " refused: it rests on a failed read");
        return -1;
    }
    const u16 v = static_cast<u16>(value);
    const bool down = (v & BMCR_POWER_DOWN_BIT) != 0;

    if (!port.mii) {
        if (reg != MII_BMCR) {
            log(LogLevel::Error, "switch: MII write to register " + std::to_string(reg) + " of " +
                                     port.name + " failed: only the control register is emulated");
            return -1;
        }
        // Taken before the register is written, as the write changes it.
        const bool was_down = port.bmcr.powered_down();
        // A record that cannot be written is logged and does not stop the shutdown.
        if (down && !was_down && record_ != nullptr)
            if (std::string err = record_->add({port.name, PortKind::Admin, 0}); !err.empty())
                log(LogLevel::Error, err);
        const EmulatedBmcr::WriteResult r = port.bmcr.write(v);
        if (r.power == EmulatedBmcr::Power::Down) {
            // Set before the interface is touched and kept even if that fails, so it holds what
            // was asked for.
            port.shut = true;
            port.reopen_failed = false;
            if (set_power(p, false) == 0 || !port.present)
                power_changed(p, true); /* a port that is gone carries nothing either */
        } else if (r.power == EmulatedBmcr::Power::Up) {
            port.shut = false;
            if (set_power(p, true) == 0)
                power_changed(p, false);
        }
        if (r.an_restarted)
            log(LogLevel::Debug, port_text(p) + ": auto-negotiation restarted");
        return 0;
    }

    // With this start value a power-down counts as powering down and a power-up as powering up
    // whenever the real state cannot be read. Erring this way costs a repeated record entry or
    // notice; the other way would lose a change.
    bool was_down = !down; /* unknown: take the write as a change */
    if (reg == MII_BMCR && port.present) {
        u16 cur = 0;
        // The real state replaces the guess: writing power-down to a PHY already down is then no
        // change, and neither the record nor power_changed is involved.
        if (ifctl_.mii_read(port.ifindex, phy, reg, cur) == 0)
            was_down = (cur & BMCR_POWER_DOWN_BIT) != 0;
    }
    const bool powering_down = reg == MII_BMCR && down && !was_down;
    const bool powering_up = reg == MII_BMCR && !down && was_down;
    if (powering_down && record_ != nullptr)
        if (std::string err = record_->add({port.name, PortKind::Mii, phy}); !err.empty())
            log(LogLevel::Error, err);
    const int err = port.present ? ifctl_.mii_write(port.ifindex, phy, reg, v) : ENODEV;
    if (err != 0) {
        log(LogLevel::Error, "switch: MII write of " + hex(v, 4) + " to PHY " +
                                 std::to_string(phy) + " register " + std::to_string(reg) + " on " +
                                 port.name + " failed: " + errno_text(err));
        // Takes back the entry made above. For an absent port it stays, because that port is to be
        // held down on its return.
        if (powering_down && record_ != nullptr && port.present)
            record_->remove(port.name); /* still up: nothing to bring back */
        if (powering_down && !port.present)
            port.shut = true; /* held down when it is back */
        // Two cases meet here: the PHY was down or unknown, or it read as up while the port was
        // still marked shut. Either way the power-up did not get through, and reopen_failed takes
        // the place of shut.
        if (powering_up || (reg == MII_BMCR && !down && port.shut)) {
            port.shut = false;
            port.reopen_failed = true;
            log(LogLevel::Error, port_text(p) +
                                     " could not be reopened; the shut-port record keeps it and "
                                     "it is retried when the interface is back");
        }
        return -1;
    }
    // Only after the PHY took the write; removed earlier, a failed power-up would leave a dark
    // port without an entry.
    if (powering_up && record_ != nullptr)
        if (std::string e = record_->remove(port.name); !e.empty())
            log(LogLevel::Error, e);
    // Writes that leave the power as it was, such as a plain auto-negotiation restart, skip this
    // and keep both flags.
    if (powering_down || powering_up) {
        port.shut = powering_down;
        port.reopen_failed = false;
        power_changed(p, powering_down);
    }
    if (reg == MII_BMCR && (v & BMCR_RESTART_AN_BIT))
        log(LogLevel::Debug, port_text(p) + ": auto-negotiation restarted");
    return 0;
}

// Answers go back in the request itself: phy_addr for a port lookup, value for an MII read. They
// are filled in only on success, and the return value is 0 or -1.
int Gateway::switch_hook(int hook_id, int sub_id, void *record) {
    if (hook_id != SWITCH_HOOK_ID || sub_id != SWITCH_HOOK_SUB || record == nullptr) {
        log(LogLevel::Error, "switch: hook " + std::to_string(hook_id) + "/" +
                                 std::to_string(sub_id) + " is not served");
        return -1;
    }
    auto *req = static_cast<switch_request *>(record);
    const unsigned count = port_count();
    switch (req->cmd) {
    case SWITCH_REQ_PORT_TO_PHY: {
        u32 handle = 0;
        // Only the low 16 bits carry the switch port number.
        if (lookup(req->value & 0xFFFF, handle) != 0)
            return -1;
        req->phy_addr = handle;
        log(LogLevel::Debug, "switch: switch port " + std::to_string(req->value & 0xFFFF) +
                                 " has PHY " + hex(handle, 4));
        return 0;
    }
    case SWITCH_REQ_MII_READ:
    case SWITCH_REQ_MII_WRITE: {
        const bool write = req->cmd == SWITCH_REQ_MII_WRITE;
        const auto at = decode_phy_handle(req->phy_addr, count);
        if (!at) {
            log(LogLevel::Error, std::string("switch: MII ") + (write ? "write" : "read") +
                                     " of PHY " + hex(req->phy_addr, 4) + " failed: no such PHY");
            return -1;
        }
        // MII has registers 0 to 31. The test comes before the cast to 16 bits, which would turn
        // 65536 into register 0.
        if (req->reg_num > 31) {
            log(LogLevel::Error,
                "switch: MII register " + std::to_string(req->reg_num) + " does not exist");
            return -1;
        }
        const u16 reg = static_cast<u16>(req->reg_num);
        if (!write) {
            u32 value = 0;
            if (mii_read(ports_[at->port - 1], at->mii_phy, reg, value) != 0)
                return -1;
            req->value = value;
            log(LogLevel::Debug, "switch: " + port_text(at->port) + " register " +
                                     std::to_string(reg) + " reads " + hex(value, 4));
            return 0;
        }
        log(LogLevel::Debug, "switch: " + port_text(at->port) + " register " + std::to_string(reg) +
                                 " written with " + hex(req->value, 4));
        // The value is passed with all 32 bits, since mii_write needs the upper half to recognise
        // one that came from a failed read.
        return mii_write(at->port, at->mii_phy, reg, req->value);
    }
    case SWITCH_REQ_SHUTDOWN_NOTICE:
        log(LogLevel::Info, "switch: shutdown notice (request 17)");
        return 0;
    default:
        log(LogLevel::Error, "switch: request " + std::to_string(req->cmd) + " is not served");
        return -1;
    }
}

} // namespace linux_backend
