/* gateway.cpp - the Linux gateway's life: opening the ports, the platform's
 * globals, module start and stop, the timers' context, and the log lines
 * that say what a power change was for. */
#include "linux_backend/gateway.hpp"

#include "internal.hpp"
#include "linux_backend/frames.hpp"

#include "gateway_services/services.hpp"
#include "host_kernel/host_kernel.hpp"
#include "loopdetect.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace linux_backend {
namespace detail {

// The seconds are widened to 64 bits before the multiplication, so the product cannot overflow a
// narrower type: 2 s and 5 ns give 2000000005. The clock is monotonic, so a change of the wall
// time does not disturb a difference of two readings, as in run_timers.
std::uint64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string hex(u32 v, int digits) {
    char buf[16];
    // The width is a minimum and cuts nothing: 0x12345 with 4 digits still prints as 0x12345. A
    // full 32-bit value needs 11 bytes with prefix and terminator; up to 13 digits of padding fit
    // the buffer.
    std::snprintf(buf, sizeof(buf), "0x%0*x", digits, v);
    return buf;
}

} // namespace detail

Gateway::Gateway(Token, const GatewayConfig &config, LogSink log)
    : config_(config), log_(std::move(log)), rx_buffers_(detail::kRxBatch * detail::kRxSlot) {}

// Returns null with `error` set on failure. Each lock and socket is handed to `gw` as soon as it
// is obtained, so an early return gives it back through the destructor.
std::unique_ptr<Gateway> Gateway::open(const GatewayConfig &config, LogSink log,
                                       std::string &error) {
    // An early refusal, before any interface or lock is touched. The attach at the end decides
    // again.
    if (gateway_services::attached()) {
        error = "a gateway is already running in this process";
        return nullptr;
    }
    std::unique_ptr<Gateway> gw;
    try {
        gw = std::make_unique<Gateway>(Token{}, config, std::move(log));
    } catch (const std::exception &e) {
        error = e.what();
        return nullptr;
    }
    try {
        gw->links_ = std::make_unique<LinkMonitor>();
    } catch (const std::exception &e) {
        error = std::string("cannot follow the kernel's link events: ") + e.what();
        return nullptr;
    }
    // Must be known before the first lock is taken, because lock_path puts it in the file name.
    gw->netns_ = current_netns();
    if (!config.lock_dir.empty()) {
        // An existing path is no error here; check_private_dir then decides whether it will do.
        if (::mkdir(config.lock_dir.c_str(), 0755) != 0 && errno != EEXIST) {
            error =
                "cannot create the lock directory " + config.lock_dir + ": " + errno_text(errno);
            return nullptr;
        }
        /* Locks are taken in the directory checked, whatever links led there. */
        if (std::string why = check_private_dir(config.lock_dir, &gw->config_.lock_dir);
            !why.empty()) {
            error = "the interface locks cannot be kept in " + config.lock_dir + ": " + why;
            return nullptr;
        }
    }
    for (std::size_t i = 0; i < config.ports.size(); i++) {
        Port port;
        port.name = config.ports[i];
        const std::string which = "port " + std::to_string(i + 1) + " (" + port.name + ")";
        if (int err = gw->ifctl_.index(port.name, port.ifindex); err != 0) {
            error = "port " + std::to_string(i + 1) + ": no interface named " + port.name + " (" +
                    errno_text(err) + ")";
            return nullptr;
        }
        if (!config.lock_dir.empty()) {
            long holder = 0;
            // No lock and an empty `error` means another process holds it; a `holder` of 0 means
            // its pid is not known, so the message leaves it out.
            auto lock = LockFile::take(gw->lock_path(port.name), holder, error);
            if (!lock) {
                if (error.empty())
                    error = which + ": another loopdetectd" +
                            (holder ? " (pid " + std::to_string(holder) + ")" : std::string()) +
                            " serves interface " + port.name + " in this network namespace";
                return nullptr;
            }
            // Stored before the port is opened, so a failure there still releases it. Entry i
            // belongs to port i + 1, which port_renamed relies on.
            gw->port_locks_.push_back(std::move(lock));
        }
        if (!gw->open_port(port, static_cast<unsigned>(i + 1), port.ifindex, error)) {
            error = which + ": " + error;
            return nullptr;
        }
        /* A PHY reached through MII must answer a read of its control register. */
        u16 phy = 0, bmcr = 0;
        // Failure here is not an error: the port stays without MII, and port_back and retry_reopen
        // then switch the interface up or down instead of the PHY.
        if (gw->ifctl_.mii_phy(port.ifindex, phy) == 0 &&
            gw->ifctl_.mii_read(port.ifindex, phy, MII_BMCR, bmcr) == 0) {
            port.mii = true;
            port.mii_phy = phy & kMiiPhyMask;
        }
        gw->ports_.push_back(std::move(port));
    }
    // A configured address is taken as it is. Otherwise the first port's address is read inside
    // the condition, and the next branch checks what was read.
    if (config.mac) {
        gw->station_mac_ = *config.mac;
    } else if (int err = gw->ifctl_.hardware_address(gw->ports_.at(0).ifindex, gw->station_mac_);
               err != 0) {
        error = "cannot read the hardware address of " + config.ports[0] + ": " + errno_text(err);
        return nullptr;
    } else if (std::string why = check_station_mac(gw->station_mac_); !why.empty()) {
        error = config.ports[0] + ": " + why + " (give --mac)";
        return nullptr;
    }
    // Attached last, so that no earlier failure leaves a half-built gateway visible to the
    // services.
    if (!gateway_services::attach(*gw)) {
        error = "a gateway is already running in this process";
        return nullptr;
    }
    return gw;
}

// The order matters: the module stops while the sockets are still open, the loop lets go of the
// descriptors before they are closed, and the locks go after that. A port that is gone has fd -1
// and is skipped.
Gateway::~Gateway() {
    if (loaded_)
        unload();
    stop_serving();
    for (Port &p : ports_)
        if (p.fd >= 0)
            ::close(p.fd);
    for (auto &lock : port_locks_)
        if (lock)
            lock->remove();
    gateway_services::detach(*this);
}

std::string Gateway::lock_path(const std::string &name) const {
    /* Interface names are unique within a namespace; names hold no '/'. */
    return config_.lock_dir + "/" + std::to_string(netns_) + "." + name + ".lock";
}

// Does nothing when not serving, so it may be called twice. The loop passed to serve must live
// until this has run, since just its address is kept.
void Gateway::stop_serving() {
    if (loop_ == nullptr)
        return;
    for (unsigned p = 1; p <= port_count(); p++)
        unwatch_port(p);
    loop_->unwatch(links_->fd());
    loop_ = nullptr;
}

void Gateway::serve(EventLoop &loop) {
    loop_ = &loop;
    loop.watch(links_->fd(), [this] { link_events(); });
    for (unsigned p = 1; p <= port_count(); p++)
        watch_port(p);
}

void Gateway::log(LogLevel level, const std::string &line) const {
    if (log_ && (level != LogLevel::Debug || verbose_))
        log_(level, line);
}

// Ports count from 1, so port 1 is ports_[0]. A number out of range still gives a text, such as
// "port 9 (no interface)" with four ports.
std::string Gateway::port_text(unsigned p) const {
    std::string s = "port " + std::to_string(p);
    if (p >= 1 && p <= ports_.size())
        return s + " (" + ports_[p - 1].name + ")";
    return s + " (no interface)";
}

/* ---- module start and stop --------------------------------------------------- */

void Gateway::load() {
    /* Platform globals first: start counts the ports and reads the flash. */
    gateway_services::set_port_map(gateway_services::port_map_of(ports_.size()));
    gateway_services::set_eight_port(config_.eight_port);
    gateway_services::set_operator_edition(config_.operator_edition);
    gateway_services::set_port_reverse(config_.reverse);
    gateway_services::set_flash(kFlashBase, false);

    host_kernel::set_printk_retention(kKernelLogRing);
    // The sink captures this object, so unload takes it away again.
    host_kernel::set_printk_sink(
        [this](std::string_view line) { log(LogLevel::Info, "kernel: " + std::string(line)); });
    // power_changed reads the context to say why a port changed, so it is set around each call
    // into the module.
    context_ = Context::Start;
    loop_detect_init();
    context_ = Context::Idle;
    loaded_ = true;
}

void Gateway::unload() {
    if (!loaded_)
        return;
    context_ = Context::Stop;
    loop_detect_quit();
    context_ = Context::Idle;
    loaded_ = false;
    // Removed after the module has quit, so what it prints while stopping still reaches the log.
    host_kernel::set_printk_sink(nullptr);
}

// Reports a power change to the observer and the log; it does not switch anything itself.
void Gateway::power_changed(unsigned p, bool down, std::string_view why) {
    PowerChange change{p, down, context_, std::nullopt, 0, {}};
    std::string line = port_text(p) + (down ? " shut" : " reopened");
    switch (context_) {
    case Context::Receive: {
        // The frame and its port belong to the receive in progress, so they are looked at in this
        // context alone. A probe for port 1 that returns on port 1 is loop type 1; returning on
        // port 2 it is type 2.
        const auto bits = probe_port_bits(rx_frame_);
        const auto src = bits ? port_of_port_bits(*bits, MAX_LAN_PORTS) : std::nullopt;
        change.probe_port = src;
        change.ingress_port = rx_port_;
        if (src)
            line += ": the probe for " + port_text(*src) + " came back on " + port_text(rx_port_) +
                    ", loop type " + (*src == rx_port_ ? "1" : "2");
        else
            line += ": a probe came back on " + port_text(rx_port_);
        break;
    }
    case Context::Timer:
        if (!down)
            line += " after the recovery period";
        break;
    case Context::ControlFile:
        line += " by a control-file write";
        break;
    case Context::Stop:
        line += " at stop";
        break;
    case Context::Start:
    case Context::Idle:
        break;
    }
    // Appended without a separator, so the caller's text brings its own punctuation.
    line += why;
    if (power_observer_) {
        change.line = line;
        power_observer_(change);
    }
    log(LogLevel::Notice, line);
}

/* ---- timers ------------------------------------------------------------------------ */

void Gateway::run_timers() {
    const std::uint64_t t0 = detail::now_ns();
    // Put back afterwards instead of assuming Idle, so a run from within another context leaves
    // that one intact.
    const Context saved = context_;
    context_ = Context::Timer;
    const std::size_t fired = host_kernel::run_expired();
    context_ = saved;
    // A run in which no timer expired is not counted, so the average cost covers runs that did
    // work.
    if (fired == 0)
        return;
    const std::uint64_t took = detail::now_ns() - t0;
    costs_.timer_runs++;
    costs_.timer_ns += took;
    if (took > costs_.timer_ns_max)
        costs_.timer_ns_max = took;
}

} // namespace linux_backend
