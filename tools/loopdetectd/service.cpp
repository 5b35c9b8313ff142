/* service.cpp - configuration at start and reload, sd_notify, journal
 * fields, status file, metrics. */
#include "service.hpp"

#include "host_kernel/proc.hpp"
#include "host_kernel/timers.hpp"

#include "loopdetect.hpp"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

namespace loopdetectd {

using linux_backend::Context;
using linux_backend::Gateway;
using linux_backend::LogLevel;
using linux_backend::LogSink;
using linux_backend::PowerChange;

namespace {

// Serves both as the proc file to read and write and as the path that a control file write is
// compared with, so the two must be spelled alike.
constexpr const char *kParameterFile = "kelvra/loop_detect";
// The row of the parameter listing that holds the recovery period, as in the sample line at
// listed_value().
constexpr unsigned kRecoveryPeriodRow = 2;

// Keeps the order, so fixed_changes() sees swapped ports as a difference: eth0 eth1 against eth1
// eth0. Port numbers follow that order.
std::string join(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &x : v)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

/* Settings that a running daemon cannot take: one line per difference. */
std::vector<std::string> fixed_changes(const Options &now, const Options &next) {
    std::vector<std::string> out;
    // Compares the printed form of both sides, so what decides a difference is also what the
    // message shows.
    const auto differs = [&out](const char *what, const std::string &a, const std::string &b) {
        if (a != b)
            out.push_back(std::string(what) + " '" + a + "' -> '" + b + "'");
    };
    const auto yes = [](bool b) { return std::string(b ? "yes" : "no"); };
    differs("port", join(now.gateway.ports), join(next.gateway.ports));
    differs("eight_port", yes(now.gateway.eight_port), yes(next.gateway.eight_port));
    differs("operator", yes(now.gateway.operator_edition), yes(next.gateway.operator_edition));
    differs("reverse", yes(now.gateway.reverse), yes(next.gateway.reverse));
    // An unset address prints as the first port's, so going from unset to an explicit address
    // counts as a change.
    const auto mac = [](const auto &m) {
        return m ? linux_backend::format_mac(*m) : "(first port's)";
    };
    differs("mac", mac(now.gateway.mac), mac(next.gateway.mac));
    differs("control_dir", now.control_dir, next.control_dir);
    differs("state_file", now.state_file, next.state_file);
    differs("netns", now.netns, next.netns);
    differs("metrics_listen", now.metrics_listen, next.metrics_listen);
    differs("metrics_file", now.metrics_file, next.metrics_file);
    return out;
}

// Returns the first match, or null. The pointer leads into v and is good only while that vector is
// left unchanged.
const ParameterSetting *find_row(const std::vector<ParameterSetting> &v, unsigned index) {
    for (const ParameterSetting &s : v)
        if (s.index == index)
            return &s;
    return nullptr;
}

/* The value the listing shows for `index` ("2  LoopCancelPeriod=300"). */
std::optional<std::string> listed_value(const std::string &listing, unsigned index) {
    // The two spaces are part of the match, and it is tried only at the start of a line, so
    // looking for row 2 does not hit row 12.
    const std::string prefix = std::to_string(index) + "  ";
    std::size_t at = 0;
    while (at < listing.size()) {
        const std::size_t nl = listing.find('\n', at);
        // The last line may lack its newline; npos as the length then takes the rest, and the next
        // statement moves to the end so that the loop stops.
        const std::string line = listing.substr(at, nl == std::string::npos ? nl : nl - at);
        at = nl == std::string::npos ? listing.size() : nl + 1;
        if (line.rfind(prefix, 0) == 0) {
            const std::size_t eq = line.find('=');
            if (eq != std::string::npos)
                return line.substr(eq + 1);
        }
    }
    return std::nullopt;
}

/* When the module's recovery timer fires, in unix time; empty when it is
 * not pending. */
std::optional<double> recovery_due(double now) {
    // Converts a tick count into wall-clock time by way of the ticks still to go: at an HZ of 100,
    // a timer 500 ticks ahead is due at now plus 5 seconds. One already overdue gives now itself,
    // never a time in the past.
    for (const host_kernel::PendingTimer &t : host_kernel::pending_timers())
        if (t.name != nullptr && std::strcmp(t.name, RECOVERY_TIMER_NAME) == 0) {
            const host_kernel::Tick at = t.fires_at, ticks = host_kernel::now_ticks();
            const double ahead = at > ticks ? static_cast<double>(at - ticks) : 0.0;
            return now + ahead / HZ;
        }
    return std::nullopt;
}

void notify(const std::string &text) {
    ::sd_notify(0, text.c_str()); /* nothing happens outside a service manager */
}

} // namespace

// The wall clock, for times shown to people and other programs. It can be stepped, which is why
// the status timer runs on the monotonic clock instead.
double unix_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Service::Service(const Options &opt, Logger &logger)
    : opt_(opt), logger_(logger), status_file_(status_file_for(opt.state_file)) {}

Service::~Service() {
    /* The gateway is gone by now (made after this): its observer with it. */
    if (tick_fd_ >= 0)
        ::close(tick_fd_);
    // gw_ is only compared here, never followed, since the gateway no longer exists. It is set by
    // start(), so a service that was never started leaves the status file alone.
    if (gw_ != nullptr)
        ::unlink(status_file_.c_str()); /* no daemon, no status */
}

// Joins the two halves of a power change. power_changed() stores the line and its fields, and when
// that same line arrives here it is logged with them, once. Other lines pass through plain and
// leave the stored ones waiting.
LogSink Service::sink() {
    return [this](LogLevel level, std::string_view line) {
        if (!pending_line_.empty() && line == pending_line_) {
            logger_.log(level, line, pending_fields_);
            pending_line_.clear();
            pending_fields_.clear();
            return;
        }
        logger_.log(level, line);
    };
}

// Wraps the write handler in place, so it has to run once the original handler is in h and before
// h is put to use. The original's result is returned unchanged; the period is read back instead of
// being taken from the bytes written.
void Service::watch_control_files(ControlFs::Handlers &h) {
    auto write = std::move(h.write);
    h.write = [this, write](std::string_view path, std::span<const char> bytes) {
        const int r = write(path, bytes);
        if (path == kParameterFile)
            read_recovery_period(); /* the next shutdown's reopen time */
        return r;
    };
}

// Returns the module's result, which reload() treats as a negated errno when it is below zero.
int Service::write_parameter(std::string_view text) {
    const int r = gw_->as_control_file([&] {
        return host_kernel::write_proc_file_raw(kParameterFile,
                                                std::span<const char>(text.data(), text.size()));
    });
    return r;
}

// The order matters. gw_ must be set before parameters are written, as write_parameter() goes
// through it, and the board must be started before the observer can report to it. Returns an empty
// string, or the reason the start failed.
std::string Service::start(Gateway &gw, linux_backend::EventLoop &loop) {
    gw_ = &gw;
    started_ = unix_now();
    board_.start(gw, started_);
    gw.set_power_observer([this](const PowerChange &c) { power_changed(c); });

    if (std::string why =
            apply_parameters(opt_.config_file, opt_.parameters,
                             [this](std::string_view t) { return write_parameter(t); });
        !why.empty())
        return why;
    // Read back after the parameters are applied, so that a period set by the file is the one used
    // for reopen times.
    read_recovery_period();
    if (!opt_.parameters.empty())
        logger_.log(LogLevel::Notice, "applied " + std::to_string(opt_.parameters.size()) +
                                          " parameters from " + opt_.config_file);

    if (!opt_.metrics_listen.empty() || !opt_.metrics_file.empty()) {
        std::string error;
        metrics_ = MetricsExport::start(opt_.metrics_listen, opt_.metrics_file, error);
        if (!metrics_)
            return error;
    }
    // Non-blocking, because power_changed() may set the timer anew between its expiry and the read
    // in tick(); the read then finds nothing and must not hang the event loop.
    tick_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (tick_fd_ < 0)
        return std::string("cannot make the status timer: ") + std::strerror(errno);
    const itimerspec every_second{{1, 0}, {1, 0}};
    ::timerfd_settime(tick_fd_, 0, &every_second, nullptr);
    loop.watch(tick_fd_, [this] { tick(); });
    // The first status and metrics are written now and not a second later.
    publish();
    return {};
}

void Service::ready() {
    notify("READY=1\nSTATUS=" + board_.summary());
}

void Service::stopping() {
    notify("STOPPING=1\nSTATUS=stopping: reopening the ports it shut");
}

void Service::tick() {
    std::uint64_t expirations = 0;
    // Reading clears the expiry; otherwise the descriptor would stay readable and the loop would
    // call tick() without pause. The count is not needed, since one publish covers however many
    // expiries went by.
    [[maybe_unused]] ssize_t n = ::read(tick_fd_, &expirations, sizeof(expirations));
    // The service manager is told only after a power change, while the files are renewed on each
    // tick.
    if (changed_) {
        changed_ = false;
        notify("STATUS=" + board_.summary());
    }
    publish();
}

// Brings the board up to date from the gateway and the pending timer, then writes the status file
// and hands the same board to the metrics. The refresh has to come first, or both would show the
// previous counters.
void Service::publish() {
    if (gw_ == nullptr)
        return;
    board_.refresh(*gw_);
    board_.set_reopen_time(recovery_due(unix_now()));
    // An error is logged only when it differs from the last one, so a full disk gives one line and
    // not one a second. Success stores the empty string, which lets the same error be logged again
    // if it returns.
    if (std::string why = replace_file(status_file_, status_json(facts(), board_.ports()));
        why != status_error_) {
        if (!why.empty())
            logger_.log(LogLevel::Error, why);
        status_error_ = why;
    }
    if (!metrics_)
        return;
    const std::string why =
        metrics_->update(build_metrics(LOOPDETECT_VERSION, board_.ports(), started_));
    if (why != metrics_error_ && !why.empty())
        logger_.log(LogLevel::Error, why);
    metrics_error_ = why;
}

// Takes the period from the module's own listing. If the file cannot be read, the row is absent or
// its value does not begin with a number, the last known period stays in force.
void Service::read_recovery_period() {
    const host_kernel::ProcRead r =
        gw_->as_control_file([] { return host_kernel::read_proc_file(kParameterFile); });
    if (r.error != 0)
        return;
    if (const auto v = listed_value(r.text, kRecoveryPeriodRow)) {
        char *end = nullptr;
        const unsigned long s = std::strtoul(v->c_str(), &end, 10);
        // At least 1, so that the period less one second in power_changed() cannot be negative.
        if (end != v->c_str())
            recovery_period_ = static_cast<unsigned>(s ? s : 1);
    }
}

// Called by the gateway in the midst of a power change, so it only records: the board's entry, the
// fields for the coming log line and a request for an early tick.
void Service::power_changed(const PowerChange &c) {
    const double now = unix_now();
    /* A shutdown arms the one recovery timer for the period less a second,
     * once this returns: the journal line says when, the status reads the
     * timer itself. */
    std::optional<double> reopens_at;
    // With a period of 300 seconds the reopening is put at now plus 299.
    if (c.down)
        reopens_at = now + recovery_period_ - 1.0;
    board_.power_changed(c, now, reopens_at);

    // Read only after the board has taken in the change, so the state and loop type below are the
    // new ones.
    const PortStatus &s = board_.port(c.port);
    pending_line_ = c.line;
    pending_fields_ = {{"LOOPDETECT_EVENT", c.down ? "shut" : "reopened"},
                       {"LOOPDETECT_PORT", std::to_string(c.port)},
                       {"LOOPDETECT_INTERFACE", s.interface},
                       {"LOOPDETECT_STATE", state_name(s.state)}};
    if (c.down && !s.loop_kind.empty())
        pending_fields_.push_back({"LOOPDETECT_LOOP_TYPE", s.loop_kind});
    if (c.probe_port)
        pending_fields_.push_back({"LOOPDETECT_PROBE_PORT", std::to_string(*c.probe_port)});
    // Port numbers start at 1; a zero here leaves the field out.
    if (c.ingress_port)
        pending_fields_.push_back({"LOOPDETECT_INGRESS_PORT", std::to_string(c.ingress_port)});
    if (s.reopens_at)
        pending_fields_.push_back({"LOOPDETECT_REOPEN_TIME", local_time_text(*s.reopens_at)});

    /* The module is still in the middle of it (and may hold its lock): the
     * status, metrics and service manager hear of it from the loop, at once
     * after this event, with the counters of the frame that did it. */
    changed_ = true;
    // First expiry in one millisecond, then each second as before. During start() the timer may
    // not exist yet; changed_ then waits for the first tick.
    if (tick_fd_ >= 0) {
        const itimerspec soon{{1, 0}, {0, 1000000}};
        ::timerfd_settime(tick_fd_, 0, &soon, nullptr);
    }
}

// Works in stages: merge the file into a copy, refuse changes that need a restart, then write the
// parameters that differ. The first two stages can return without having touched the running
// settings.
void Service::reload() {
    logger_.log(LogLevel::Notice, "SIGHUP: reading the configuration again");
    if (!opt_.command_line) {
        logger_.log(LogLevel::Error, "reload refused: the command line is not known");
        return;
    }
    Options next = *opt_.command_line;
    if (std::string why = merge_config_file(next); !why.empty()) {
        logger_.log(LogLevel::Error, "reload refused, nothing changed: " + why);
        return;
    }
    if (const auto changes = fixed_changes(opt_, next); !changes.empty()) {
        for (const std::string &c : changes)
            logger_.log(LogLevel::Error, "reload refused, nothing changed: " + c +
                                             " cannot change while running (restart to change it)");
        return;
    }
    // Sent only once the early refusals are behind, because the service manager then waits for
    // READY=1, which the end of this function sends on success and failure alike.
    notify("RELOADING=1");
    /* Changed or new settings, in the file's order; a refusal puts back
     * what this reload had already changed. */
    std::vector<ParameterSetting> changed, undo;
    // Compared with the settings last taken from the file, not with the module's present values. A
    // row changed by hand through the control file is therefore not written again while its line
    // in the file stays the same.
    for (const ParameterSetting &s : next.parameters) {
        const ParameterSetting *old = find_row(opt_.parameters, s.index);
        if (old == nullptr || old->value != s.value)
            changed.push_back(s);
    }
    // Must be read before the first write, as it is where the values to put back come from.
    const host_kernel::ProcRead before =
        gw_->as_control_file([] { return host_kernel::read_proc_file(kParameterFile); });
    std::string failure;
    for (const ParameterSetting &s : changed) {
        if (const int r = write_parameter(parameter_write(s)); r < 0) {
            failure = next.config_file + ":" + std::to_string(s.line) + ": " + describe(s) +
                      ": refused by the module (" + std::strerror(-r) + ")";
            break;
        }
        if (const auto was = listed_value(before.text, s.index))
            undo.push_back({0, s.index, *was});
    }
    if (!failure.empty()) {
        // Newest first, so that the values are put back in the reverse of the order in which they
        // were changed.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it)
            write_parameter(parameter_write(*it));
        logger_.log(LogLevel::Error, "reload refused, nothing changed: " + failure);
    } else {
        for (const ParameterSetting &s : changed)
            logger_.log(LogLevel::Notice, "reload: " + describe(s));
        if (changed.empty())
            logger_.log(LogLevel::Notice, "reload: no parameter changed");
        // These are the only two fields to carry over, as the fixed settings were found equal
        // above. Assigning all of next would lose command_line, which is null in that copy, and
        // the next reload would be refused.
        opt_.parameters = next.parameters;
        opt_.config_file = next.config_file;
    }
    // Either branch may have written the period, so it is read back in both cases.
    read_recovery_period();
    notify("READY=1\nSTATUS=" + board_.summary());
}

// Gathered anew for every status write. The station address is left out while there is no gateway
// to ask.
DaemonFacts Service::facts() const {
    DaemonFacts f;
    f.version = LOOPDETECT_VERSION;
    f.pid = static_cast<long>(::getpid());
    f.started = started_;
    f.config_file = opt_.config_file;
    f.control_dir = opt_.control_dir;
    if (gw_ != nullptr)
        f.station_mac = linux_backend::format_mac(gw_->station_mac());
    return f;
}

} // namespace loopdetectd
