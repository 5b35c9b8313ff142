/* timeline.cpp - what the simulated gateway does, as timeline lines. */
#include "timeline.hpp"

#include "proc_files.hpp"

#include "loopdetect.hpp"

#include "host_kernel/printk.hpp"
#include "host_kernel/timers.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>

namespace loopsim {
namespace {

// Pads to four digits, so 1 gives 0x0001, and widens for larger values. The longest result,
// 0xffffffff, is ten characters and fits the buffer.
std::string hex_text(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

std::string port_list(const std::vector<int> &ports) {
    std::string out;
    for (const int p : ports) {
        if (!out.empty())
            out += ' ';
        out += std::to_string(p);
    }
    return out;
}

std::string ports_word(std::size_t n) {
    return n == 1 ? "port " : "ports ";
}

bool named(const host_kernel::PendingTimer &t, const char *name) {
    return t.name != nullptr && std::strcmp(t.name, name) == 0;
}

// The hook numbers are checked first because the command codes below have a meaning only for the
// switch's own hook. A request to another hook is shown with its plain result instead.
std::string request_text(const sim::SwitchRequest &r) {
    if (r.hook_id != sim::kSwitchHookId || r.sub_id != sim::kSwitchHookSub)
        return "request to hook " + std::to_string(r.hook_id) + "/" + std::to_string(r.sub_id) +
               " (not the switch): " + std::to_string(r.result);
    const std::string failed = r.failed() ? " -> failed" : "";
    switch (r.cmd()) {
    case sim::kSwitchPortToPhy:
        // The answer is taken from the low 16 bits of out[2], and only when the request succeeded.
        return "PHY of switch port " + std::to_string(r.value()) +
               (r.failed() ? failed : " -> PHY " + std::to_string(r.out[2] & 0xFFFF));
    case sim::kSwitchMiiRead:
        return "read PHY " + std::to_string(r.phy_addr()) + " register " +
               std::to_string(r.reg_num()) + (r.failed() ? failed : " = " + hex_text(r.out[4]));
    case sim::kSwitchMiiWrite:
        return "write PHY " + std::to_string(r.phy_addr()) + " register " +
               std::to_string(r.reg_num()) + " <- " + hex_text(r.value()) + failed;
    case sim::kSwitchShutdownNotice:
        return "shutdown notice" + failed;
    default:
        return "command " + std::to_string(r.cmd()) + " -> " + std::to_string(r.result);
    }
}

} // namespace

Timeline::Timeline(Output &out, bool verbose, PointNamer namer)
    : out_(out), verbose_(verbose), namer_(std::move(namer)) {}

// The observers and the printk sink capture this object, so they have to be removed before it goes
// away.
Timeline::~Timeline() {
    attach(nullptr);
}

Tick Timeline::now() const {
    return host_kernel::now_ticks();
}

// Detaches from the present gateway first, then hooks up the new one; null only detaches. The old
// gateway must still exist at this point, since its setters are called to clear the observers.
void Timeline::attach(sim::Gateway *gw) {
    if (gw_ != nullptr) {
        gw_->set_frame_observer({});
        gw_->set_send_observer({});
        gw_->set_verdict_observer({});
        gw_->switch_chip().set_request_observer({});
        host_kernel::set_printk_sink({});
        host_kernel::set_context_observer({});
    }
    gw_ = gw;
    // Whatever was waiting to be printed belongs to the previous gateway and is dropped, not
    // printed, so that it cannot turn up under the new one.
    arrival_.reset();
    held_.clear();
    printk_queue_.clear();
    burst_.reset();
    tx_details_.clear();
    if (gw_ == nullptr)
        return;
    observe_frames();
    gw_->switch_chip().set_request_observer([this](const sim::SwitchRequest &r) { on_switch(r); });
    gw_->set_send_observer([this](const sim::SentFrame &f) { on_send(f); });
    gw_->set_verdict_observer([this](const sim::HookVerdict &v) { on_verdict(v); });
    /* Only the recovery timer's exits matter here, never a receive hook's. */
    host_kernel::set_context_observer(
        [this](host_kernel::ContextChange change, const host_kernel::Context &c) {
            on_context(change, c);
        },
        false);
    /* The sink runs under the log's lock, inside the module's call: queue only. */
    host_kernel::set_printk_sink([this](std::string_view line) {
        // The tick is taken now, because take_printk may print the line at a later instant and
        // must stamp it with the time it was logged.
        printk_queue_.push_back(LogLine{host_kernel::now_ticks(), std::string(line)});
    });
    // A copy of each PHY's power state, which on_switch compares with the chip after a write to
    // tell a real change from a repeated one. It starts from the chip's state, so a PHY that is
    // already down is not reported as newly shut.
    phy_down_.assign(sim::kPhyAddresses, false);
    for (int phy = 0; phy < sim::kPhyAddresses; ++phy)
        phy_down_[static_cast<std::size_t>(phy)] = gw_->switch_chip().powered_down(phy);
}

void Timeline::observe_frames() {
    // The second argument depends on verbose_ and capture_, so the observer has to be registered
    // again when a capture starts or ends; set_capture does that.
    if (gw_ != nullptr)
        gw_->set_frame_observer([this](const sim::FrameEvent &ev) { on_frame(ev); },
                                verbose_ || capture_ != nullptr);
}

// Starts the records afresh for a newly loaded module. The kernel log is cleared before the queue
// is taken, so the messages printed during loading end up in the new log.
void Timeline::loaded() {
    arrival_.reset();
    held_.clear();
    kernel_log_.clear();
    take_printk(); /* what the module printed while loading */
    reopening_runs_.clear();
    recovery_idle_at_.reset();
    ports_.clear();
    storm_second_.reset();
    storm_last_.reset();
    recovery_at_.reset();
    // The baseline for check_module_view, which reports only what differs from it.
    last_types_ = without_newline(gw_->cat(kTypesFile));
    const ProbeTimer pt = probe_timer();
    if (pt.pending)
        emit(now(), "probe timer started: first probe cycle at " + time_text(pt.fires_at),
             {"probe_timer"});
    else
        emit(now(), "probe timer not running: no probe cycles", {"probe_timer"});
    step_done();
}

/* ---- callbacks ------------------------------------------------------------------ */

/* Runs for every frame event: the checks that find nothing to do come first. */
void Timeline::catch_up(bool bursts) {
    if (storm_second_)
        storm_second_over();
    if (!printk_queue_.empty())
        take_printk();
    if (bursts && (burst_ || !tx_details_.empty()))
        flush_bursts();
}

void Timeline::take_printk() {
    if (printk_queue_.empty())
        return;
    // The queue is swapped out first, so a line logged while these are being printed goes into a
    // fresh queue and does not disturb the loop.
    std::vector<LogLine> lines;
    lines.swap(printk_queue_);
    for (LogLine &l : lines) {
        emit(l.when, "kernel: " + l.text, {"kernel"});
        kernel_log_.push_back(std::move(l));
        // The log keeps the newest kKernelLogLines lines; the oldest one goes when that number is
        // exceeded.
        if (kernel_log_.size() > kKernelLogLines)
            kernel_log_.pop_front();
    }
}

void Timeline::on_frame(const sim::FrameEvent &ev) {
    using K = sim::Point::Kind;
    const bool from_gw = ev.from.kind == K::Port;
    const bool to_gw = ev.to.kind == K::Port;
    const bool arrives = to_gw && ev.fate == sim::Fate::Delivered;
    /* A frame the gateway sends on a port that is dark: the transmit side. */
    const bool sender_dark = from_gw && ev.fate == sim::Fate::DarkPort && !gw_->link_up(ev.from.id);
    /* Frames that never reach a wire are reported at once, inside macSend:
     * the burst they belong to is still being sent, so it is printed later. */
    const bool sent_now =
        sender_dark || (from_gw && ev.fate == sim::Fate::Unplugged && ev.to.kind == K::None);
    // Such a frame's detail line has to wait in tx_details_, so that it comes out after the
    // summary of its burst and not before it.
    const bool unprinted_send = sent_now && burst_.has_value();
    catch_up(!sent_now);

    // Comes after catch_up, which prints a finished burst and so sets the text that capture_frame
    // attaches as a comment, and before the early return, since a capture also wants frames that
    // the timeline does not print.
    if (capture_)
        capture_frame(ev, sender_dark);
    /* A probe for a port whose PHY is down stays in, plugged in or not. */
    if (sent_now && burst_ && !gw_->link_up(ev.from.id))
        burst_->dark_ports.insert(ev.from.id);
    if (!verbose_ && !arrives)
        return; /* nothing below is printed or kept */
    const FrameInfo info = decode_frame(ev.frame);
    if (verbose_) {
        std::string fate;
        switch (ev.fate) {
        case sim::Fate::Delivered:
            break;
        case sim::Fate::DarkPort:
            fate = sender_dark ? " (not sent: the PHY of " + point(ev.from) + " is powered down)"
                               : " (lost: the PHY of " + point(ev.to) + " is powered down)";
            break;
        case sim::Fate::HopBudget:
            fate = " (dropped: hop budget used up)";
            break;
        case sim::Fate::Unplugged:
            fate =
                ev.to.kind == K::None ? " (nothing plugged in)" : " (lost: the wire was unplugged)";
            break;
        }
        const std::string from = ev.from.kind == K::None ? "outside" : point(ev.from);
        const std::string to = ev.to.kind == K::None ? "nowhere" : point(ev.to);
        std::string line = "  frame " + from + " -> " + to + ": " + frame_summary(info) + fate;
        if (unprinted_send)
            tx_details_.push_back({ev.tick, std::move(line), {"frame"}});
        else
            emit(ev.tick, std::move(line), {"frame"});
    }
    // Remembered until on_verdict tells what the hook did with the frame. A frame that is not a
    // probe leaves arrival_ as it was.
    if (arrives && info.probe)
        arrival_ = Arrival{ev.tick, ev.to.id, info};
}

// Collects the frames sent in one handler run, recognised by its serial, into a single burst
// stamped with the first frame's tick. Nothing is printed here: the burst comes out at the next
// flush_bursts, when a frame of another run arrives or something else is reported.
void Timeline::on_send(const sim::SentFrame &f) {
    /* Another handler run's frames: the one before is complete. */
    if (burst_ && burst_->context.serial != f.context.serial)
        flush_bursts();
    if (!burst_)
        burst_ = Burst{f.tick, f.context, {}, {}};
    burst_->frames.push_back(f);
}

void Timeline::on_verdict(const sim::HookVerdict &v) {
    take_printk(); /* what the hook printed is held with its frame */
    // A verdict for another port does not settle the waiting arrival.
    if (arrival_ && arrival_->port == v.port)
        settle(v.consumed());
}

// Finds recovery runs that opened nothing. on_switch notes the serial of a run that powers a PHY
// up; if that serial is there it is erased and the run was not idle. Otherwise the time is kept
// for check_recovery_timer, which prints the idle line.
void Timeline::on_context(host_kernel::ContextChange change, const host_kernel::Context &c) {
    if (change != host_kernel::ContextChange::Exit || !c.is_timer(RECOVERY_TIMER_NAME))
        return;
    if (reopening_runs_.erase(c.serial) == 0)
        recovery_idle_at_ = now();
}

// Follows the ports' state through the PHY register writes. A request to another hook, a failed
// one, a read, or a write to a register other than the control register changes no state here and
// is at most shown in verbose mode.
void Timeline::on_switch(const sim::SwitchRequest &r) {
    // Probes sent before this request have to be printed before it.
    catch_up(true);
    const Tick t = now();
    if (verbose_)
        emit(t, "  switch: " + request_text(r), {"switch"});
    if (r.hook_id != sim::kSwitchHookId || r.sub_id != sim::kSwitchHookSub || r.failed())
        return;
    if (r.cmd() != sim::kSwitchMiiWrite || r.reg_num() != sim::kMiiBmcr)
        return;
    const int phy = static_cast<int>(r.phy_addr());
    if (phy < 0 || phy >= sim::kPhyAddresses)
        return;
    // Asked of the chip instead of worked out from the written value. A write that leaves the
    // power state as it was gives down == was_down and no shut or open line, though it may still
    // report an auto-negotiation restart.
    const bool down = gw_->switch_chip().powered_down(phy);
    const bool was_down = phy_down_[static_cast<std::size_t>(phy)];
    phy_down_[static_cast<std::size_t>(phy)] = down;
    const int port = port_of_phy(phy);
    const std::string who = port != 0 ? "port " + std::to_string(port)
                                      : "PHY " + std::to_string(phy) + " (no LAN port)";
    const std::string phy_name = "PHY " + std::to_string(phy);
    /* A control-file write or the unload runs in process context; the
     * recovery cycle in its timer's handler; a loop is found in the hook. */
    const bool process = r.context.kind == host_kernel::ContextKind::Process;
    if (down && !was_down) {
        const bool by_hand = process && context_ == Context::ByHand;
        // The reason is stored with the port. In a receive hook the waiting arrival is the probe
        // being handled, so its description is the cause; otherwise the context is named.
        if (port != 0)
            port_changed(port, true, t,
                         by_hand ? std::string("closed by hand")
                         : r.context.kind == host_kernel::ContextKind::ReceiveHook && arrival_
                             ? arrival_text()
                             : "shut in " + host_kernel::context_text(r.context) + " context");
        emit(t,
             by_hand ? who + " closed by hand: " + phy_name + " powered down"
                     : who + " shut: " + phy_name + " powered down",
             {by_hand ? "closed_by_hand" : "port_shut", port, json_fields({{"phy", phy}})});
    } else if (!down && was_down && port != 0) {
        port_changed(port, false, t, {});
    }
    if (!down && was_down && !process) {
        // Tells on_context that this timer run did reopen something, so it is not reported as
        // idle.
        if (r.context.is_timer(RECOVERY_TIMER_NAME))
            reopening_runs_.insert(r.context.serial);
        emit(t, "recovery: " + who + " reopened: " + phy_name + " powered up",
             {"port_reopened", port, json_fields({{"phy", phy}})});
    } else if (!down && was_down) {
        // In process context the write alone does not tell why the PHY came up; context_ says
        // which kind of command is being carried out.
        switch (context_) {
        case Context::Run:
            emit(t, who + " opened: " + phy_name + " powered up", {"port_opened", port});
            break;
        case Context::ByHand:
            emit(t, who + " opened by hand: " + phy_name + " powered up", {"opened_by_hand", port});
            break;
        case Context::Unload:
            emit(t, who + " reopened at unload: " + phy_name + " powered up",
                 {"reopened_at_unload", port});
            break;
        }
    }
    // Independent of the power change: a single write can both power a PHY up and restart
    // negotiation, and then gives two lines.
    if (r.value() & sim::kBmcrRestartAn)
        emit(t,
             who + ": auto-negotiation restarted on " + phy_name +
                 (down ? " (the PHY is powered down: no link)" : ""),
             {"autoneg_restart", port});
}

/* ---- ports ------------------------------------------------------------------------- */

std::string Timeline::arrival_text() const {
    const Arrival &a = *arrival_;
    const int for_port = port_of_bit(a.info.port_bit);
    if (a.info.src != station_mac())
        return "a probe from " + mac_text(a.info.src) + " (another station) arrived on port " +
               std::to_string(a.port);
    return (for_port != 0 ? "the probe for port " + std::to_string(for_port)
                          : "a probe with port bits " + hex_text(a.info.port_bit)) +
           " came back on port " + std::to_string(a.port);
}

// Keeps a port's history. A call that repeats the present state does nothing, so the counters and
// the start time stay right.
void Timeline::port_changed(int port, bool shut, Tick when, std::string why) {
    PortRecord &r = ports_[port];
    if (r.shut == shut)
        return;
    // r.shut still holds the old state here, so this is a reopening. A port shut at tick 300 and
    // opened at 800 adds 500; a closure still going on is not yet in downtime.
    if (r.shut)
        r.downtime += when - r.since;
    r.shut = shut;
    r.since = when;
    r.why = std::move(why);
    ++(shut ? r.shutdowns : r.reopenings);
    // At the limit the oldest change makes room for the new one; the counters and downtime are not
    // affected.
    if (r.changes.size() == kMaxChanges)
        r.changes.erase(r.changes.begin());
    r.changes.push_back({when, shut});
}

// Null means that no change has been recorded for the port.
const Timeline::PortRecord *Timeline::port_record(int port) const {
    const auto it = ports_.find(port);
    return it == ports_.end() ? nullptr : &it->second;
}

// Forgets only the list of changes. State, reasons, counters and downtime carry on.
void Timeline::mark_changes() {
    for (auto &[port, r] : ports_)
        r.changes.clear();
}

/* ---- arrivals and bursts ------------------------------------------------------------ */

void Timeline::settle(bool consumed) {
    const Arrival a = *arrival_;
    arrival_.reset();
    const bool ours = a.info.src == station_mac();
    const int for_port = port_of_bit(a.info.port_bit);
    const std::string on = "port " + std::to_string(a.port);
    std::string what = for_port != 0 ? "probe for port " + std::to_string(for_port)
                                     : "probe with port bits " + hex_text(a.info.port_bit);
    if (!a.info.tags.empty())
        what += " (" + tags_text(a.info.tags) + ")";
    std::string line;
    if (ours)
        line = consumed
                   ? what + " came back on " + on + ": loop found"
                   : what + " came back on " + on + " but was not taken: passed on to the stack";
    else
        line = consumed ? what + " from " + mac_text(a.info.src) +
                              " (another station) arrived on " + on + ": taken as a loop"
                        : "probe from " + mac_text(a.info.src) + " (another station) arrived on " +
                              on + ": ignored, passed on to the stack";
    nlohmann::ordered_json fields;
    if (out_.json()) {
        fields = {{"for_port", for_port}, {"ours", ours}};
        if (!a.info.tags.empty())
            fields["vlan"] = a.info.tags;
        if (!ours)
            fields["source"] = mac_text(a.info.src);
    }
    const Tag tag{consumed ? "probe_back" : "probe_passed", a.port, fields};
    if (consumed || verbose_) {
        print(a.when, line, tag);
    } else {
        /* Frames the module lets pass may come by the thousand: tell the
         * first, count the rest until the command ends. */
        Passed &p = passed_[line];
        if (p.count++ == 0)
            print(a.when, line, tag);
        p.last = a.when;
    }
    // Printed after the arrival's own line, so the reader sees the probe come back first and then
    // what the module did about it.
    std::vector<Held> held;
    held.swap(held_);
    for (const Held &h : held)
        print(h.when, h.text, h.tag);
}

// Prints the finished burst, then the frame details that waited for it. Both are moved out of the
// members before printing, so the members are already free for new frames.
void Timeline::flush_bursts() {
    if (burst_) {
        const Burst b = std::move(*burst_);
        burst_.reset();
        print_burst(b);
    }
    if (tx_details_.empty())
        return;
    std::vector<Held> details;
    details.swap(tx_details_);
    for (Held &d : details)
        emit(d.when, std::move(d.text), d.tag);
}

namespace {

/* A frame set: the copies for ports 2..n, then the port-1 frame itself. */
struct FrameSet {
    std::vector<std::uint16_t> tags;
    std::vector<int> ports;
    std::size_t dropped = 0;
};

// Splits a burst into sets. A set takes its tags from its first frame and ends with the frame for
// port 1: ports 2 3 1 2 3 1 give two sets of three. A frame that names no port counts as port 0
// and also ends its set. A last set without such an end is still returned, shorter than the
// others.
std::vector<FrameSet> frame_sets(std::span<const sim::SentFrame> frames) {
    std::vector<FrameSet> sets;
    bool open = false;
    for (const sim::SentFrame &f : frames) {
        const FrameInfo info = decode_frame(f.frame);
        if (!open) {
            sets.push_back(FrameSet{info.tags, {}, 0});
            open = true;
        }
        const int port = info.probe ? port_of_bit(info.port_bit) : 0;
        sets.back().ports.push_back(port);
        if (f.drop != sim::SentFrame::Drop::None)
            ++sets.back().dropped;
        if (port == 1 || port == 0)
            open = false;
    }
    return sets;
}

// Words a burst from its sets, of which there must be at least one, since sets[0] is read. on_send
// creates a burst together with its first frame, so that holds.
std::string burst_text(std::string_view label, std::span<const FrameSet> sets) {
    std::size_t frames = 0, dropped = 0;
    for (const FrameSet &s : sets) {
        frames += s.ports.size();
        dropped += s.dropped;
    }
    std::string line =
        std::string(label) + ": " + std::to_string(frames) + (frames == 1 ? " probe" : " probes");
    const auto set_name = [](const FrameSet &s) {
        return s.tags.empty() ? std::string("untagged") : tags_text(s.tags);
    };
    const bool same_ports = std::all_of(
        sets.begin(), sets.end(), [&](const FrameSet &s) { return s.ports == sets[0].ports; });
    const bool all_untagged =
        std::all_of(sets.begin(), sets.end(), [](const FrameSet &s) { return s.tags.empty(); });
    // When the sets cover the same ports in the same order, the ports are given once and the tags
    // listed after them: two sets for ports 2 3 1 read "6 probes, for ports 2 3 1, once each" and
    // then both tag names. A lone untagged set needs no tag text.
    if (same_ports) {
        line += ", for " + ports_word(sets[0].ports.size()) + port_list(sets[0].ports);
        if (sets.size() > 1 || !all_untagged) {
            line += sets.size() > 1 ? ", once each " : ", ";
            for (std::size_t i = 0; i < sets.size(); ++i)
                line += (i == 0 ? "" : i + 1 == sets.size() ? " and " : ", ") + set_name(sets[i]);
        }
    } else {
        // The sets differ, for instance when one was cut short, so each is given with its own
        // ports.
        line += ":";
        for (std::size_t i = 0; i < sets.size(); ++i)
            line += (i == 0 ? " " : "; ") + set_name(sets[i]) + " for " +
                    ports_word(sets[i].ports.size()) + port_list(sets[i].ports);
    }
    if (dropped > 0)
        line += ", " + std::to_string(dropped) + " dropped by the driver";
    return line;
}

} // namespace

/* Extra fields of a line, built only for --json. */
nlohmann::ordered_json Timeline::json_fields(nlohmann::ordered_json fields) const {
    return out_.json() ? std::move(fields) : nlohmann::ordered_json();
}

/* For --json: how many probes, for which ports, dropped ones. */
nlohmann::ordered_json Timeline::burst_fields(const Burst &b) const {
    if (!out_.json())
        return {};
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    std::size_t dropped = 0;
    for (const sim::SentFrame &f : b.frames) {
        const FrameInfo info = decode_frame(f.frame);
        ports.push_back(info.probe ? port_of_bit(info.port_bit) : 0);
        dropped += f.drop != sim::SentFrame::Drop::None ? 1 : 0;
    }
    nlohmann::ordered_json j = {{"probes", b.frames.size()}, {"for_ports", ports}};
    if (dropped > 0)
        j["dropped"] = dropped;
    if (!b.dark_ports.empty())
        j["powered_down"] = b.dark_ports;
    return j;
}

// Besides printing, keeps the burst's serial and a one-line description for capture_frame, which
// puts it on a captured probe. The ports powered down are left out of that description.
void Timeline::print_burst(const Burst &b) {
    const std::vector<FrameSet> sets = frame_sets(b.frames);
    last_burst_serial_ = b.context.serial;
    last_burst_line_ = burst_text(b.context.is_timer(RECOVERY_TIMER_NAME) ? "recovery burst"
                                  : b.context.is_timer(PROBE_TIMER_NAME)  ? "probe cycle"
                                                                          : "probes sent",
                                  sets) +
                       " at " + time_text(b.when);
    std::string dark;
    if (!b.dark_ports.empty()) {
        const std::vector<int> ports(b.dark_ports.begin(), b.dark_ports.end());
        dark = " (" + ports_word(ports.size()) + port_list(ports) + " powered down: " +
               (ports.size() == 1 ? "its probe stays in)" : "their probes stay in)");
    }
    if (b.context.is_timer(RECOVERY_TIMER_NAME)) {
        emit(b.when, burst_text("recovery burst", sets) + dark,
             {"recovery_burst", 0, burst_fields(b)});
        return;
    }
    if (!b.context.is_timer(PROBE_TIMER_NAME)) {
        emit(b.when,
             burst_text("probes sent in " + host_kernel::context_text(b.context) + " context",
                        sets) +
                 dark,
             {"probes_sent"});
        return;
    }
    // The dark ports are part of the text, so a cycle in which they change no longer equals the
    // one before and is printed in full, not folded.
    const std::string line = burst_text("probe cycle", sets) + dark;
    const Tag tag{"probe_cycle", 0, burst_fields(b)};
    // Verbose output has frame lines between the cycles, so folding is not used there. During a
    // hook the line is held until the verdict. Otherwise equal cycles are folded.
    if (verbose_)
        emit(b.when, line, tag);
    else if (in_hook())
        held_.push_back({b.when, line, tag});
    else
        print_repeatable(b.when, line, tag);
}

/* ---- safe points ---------------------------------------------------------------- */

void Timeline::step_done() {
    if (gw_ == nullptr)
        return;
    catch_up(true);
    check_module_view();
    check_recovery_timer();
    // Has to come before check_storm, which takes new counts: the finished second is closed with
    // the counts last seen, and any growth since then falls into the next one.
    storm_second_over();
    check_storm();
}

/* Storm volume, a line per simulated second: frames the gateway's switch
 * forwarded that it had forwarded before (they came back: a loop through the
 * gateway), per port. A second's line is printed when the clock has left it,
 * stamped with its end, before anything of the later instant. */
void Timeline::check_storm() {
    if (!gw_->config().lan_switching)
        return;
    const int ports = gw_->port_count();
    // Ports count from 1, so there is one element more than ports and index 0 stays zero.
    std::vector<std::uint64_t> now_counts(static_cast<std::size_t>(ports) + 1, 0);
    for (int p = 1; p <= ports; ++p)
        now_counts[static_cast<std::size_t>(p)] = gw_->port(p).wire.storm;
    // The first look, or a gateway with another number of ports, starts a new second with the
    // present counts as its base, so frames counted earlier are not taken for a storm.
    if (!storm_second_ || forwarded_last_.size() != now_counts.size()) {
        // Rounds down to a whole second: with 100 ticks a second, tick 1234 gives 1200.
        storm_second_ = now() / kTicksPerSecond * kTicksPerSecond;
        forwarded_base_ = now_counts;
    }
    forwarded_last_ = now_counts;
}

// Closes the current second once the clock has passed its end. The counters only add up, so the
// second's volume is the last count less the base: 700 after 450 is 250 frames. If the clock has
// jumped over several seconds, there is one line and counting resumes in the present second.
void Timeline::storm_second_over() {
    if (!storm_second_ || now() < *storm_second_ + kTicksPerSecond)
        return;
    const Tick end = *storm_second_ + kTicksPerSecond;
    std::uint64_t total = 0;
    std::string per_port;
    for (std::size_t i = 1; i < forwarded_last_.size(); ++i) {
        const std::uint64_t n = forwarded_last_[i] - forwarded_base_[i];
        total += n;
        if (n > 0)
            per_port += (per_port.empty() ? "" : ", ") + std::string("port ") + std::to_string(i) +
                        " " + std::to_string(n);
    }
    if (total > 0) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (std::size_t i = 1; i < forwarded_last_.size() && out_.json(); ++i)
            if (forwarded_last_[i] != forwarded_base_[i])
                out[std::to_string(i)] = forwarded_last_[i] - forwarded_base_[i];
        print_repeatable(end,
                         "storm through the gateway's switch: " + std::to_string(total) +
                             " frames/s (out of " + per_port + ")",
                         {"storm", 0, {{"frames_per_second", total}, {"out_of_port", out}}});
        // Remembers that a storm is on. The first second without returned frames then prints the
        // "storm over" line and clears this, so further quiet seconds print nothing.
        storm_last_ = end;
    } else if (storm_last_) {
        print(end,
              "storm over: nothing came back through the gateway's switch since " +
                  time_text(*storm_last_),
              {"storm_over"});
        storm_last_.reset();
    }
    storm_second_ = now() / kTicksPerSecond * kTicksPerSecond;
    forwarded_base_ = forwarded_last_;
}

// Ends a command's output: whatever is still being folded or counted is written out now. Clearing
// last_was_repeatable_ makes the next command print its first probe cycle in full, even if it
// equals the last one.
void Timeline::command_done() {
    step_done();
    fold_repeats();
    last_was_repeatable_ = false;
    for (const auto &[line, p] : passed_)
        if (p.count > 1)
            print(p.last,
                  "... and " + std::to_string(p.count - 1) +
                      (p.count == 2 ? " more time: " : " more times: ") + line,
                  {"repeated"});
    passed_.clear();
    if (capture_)
        capture_->flush();
}

void Timeline::check_module_view() {
    if (!gw_->loaded()) {
        // With the baseline empty, the size test below fails at the first look after the next
        // load, unless loaded() has set a new baseline.
        last_types_.clear();
        return;
    }
    const std::string types = without_newline(gw_->cat(kTypesFile));
    if (types != last_types_ && types.size() == last_types_.size()) {
        // Groups the ports by their new type, so a change on several ports gives one line: from
        // "0000" to "1010" yields type 1 on ports 1 3. Position 0 in the text is port 1.
        std::map<char, std::vector<int>> changed;
        for (std::size_t i = 0; i < types.size(); ++i)
            if (types[i] != last_types_[i])
                changed[types[i]].push_back(static_cast<int>(i) + 1);
        for (const auto &[type, ports] : changed) {
            const std::string where = ports_word(ports.size()) + port_list(ports);
            if (type == '0')
                emit(now(), "loop type cleared on " + where, {"loop_type"});
            else if (type == '1')
                emit(now(), "loop type 1 on " + where + " (a port's own probe came back in)",
                     {"loop_type"});
            else if (type == '2')
                emit(now(),
                     "loop type 2 on " + where + " (a probe crossed from one port to another)",
                     {"loop_type"});
            else
                emit(now(), std::string("loop type ") + type + " on " + where, {"loop_type"});
        }
    }
    last_types_ = types;
}

// Compares the recovery timer's deadline with the one seen at the last step and reports a new one.
// An idle cycle is printed first, because it ran before the timer was set again.
void Timeline::check_recovery_timer() {
    std::optional<Tick> at;
    for (const host_kernel::PendingTimer &t : host_kernel::pending_timers())
        if (named(t, RECOVERY_TIMER_NAME))
            at = t.fires_at;
    if (recovery_idle_at_) {
        emit(*recovery_idle_at_, "recovery cycle: no port reopened", {"recovery_idle"});
        recovery_idle_at_.reset();
    }
    if (at && at != recovery_at_) {
        const Tick t = now();
        std::string line =
            "recovery cycle due at " + time_text(*at) + " (in " + duration_text(*at - t) + ")";
        /* A deadline that had not come yet was moved: say what it was. */
        if (recovery_at_ && *recovery_at_ > t)
            line += ", was " + time_text(*recovery_at_);
        nlohmann::ordered_json fields = {{"due", static_cast<double>(*at) / kTicksPerSecond}};
        if (recovery_at_ && *recovery_at_ > t)
            fields["was"] = static_cast<double>(*recovery_at_) / kTicksPerSecond;
        emit(t, line, {"recovery_due", 0, fields});
    }
    // Stored even when no timer is pending, so a timer set later is reported again, even for the
    // same deadline.
    recovery_at_ = at;
}

// If no timer of that name is pending, the result keeps its default values.
Timeline::ProbeTimer Timeline::probe_timer() const {
    ProbeTimer pt;
    for (const host_kernel::PendingTimer &t : host_kernel::pending_timers())
        if (named(t, PROBE_TIMER_NAME))
            pt = ProbeTimer{true, t.fires_at};
    return pt;
}

// Pairs with after_write: call this just before a control-file write, so that the change the write
// makes to the probe timer can be told from the state kept here.
void Timeline::before_write() {
    probe_before_ = probe_timer();
}

void Timeline::after_write() {
    // What the write itself caused, such as kernel messages or probes, is printed before its
    // effect on the timer.
    catch_up(true);
    const ProbeTimer pt = probe_timer();
    if (pt == probe_before_)
        return;
    if (!pt.pending)
        emit(now(), "probe timer stopped: no more probe cycles", {"probe_timer"});
    else if (!probe_before_.pending)
        emit(now(), "probe timer started: next probe cycle at " + time_text(pt.fires_at),
             {"probe_timer"});
    else
        emit(now(), "next probe cycle moved to " + time_text(pt.fires_at), {"probe_timer"});
}

// Pending events are printed first, so the note stands after what happened before it. Without a
// gateway there are none, but the note is still printed.
void Timeline::note(std::string_view text) {
    if (gw_ != nullptr)
        catch_up(true);
    emit(now(), std::string(text));
}

/* ---- printing -------------------------------------------------------------------- */

void Timeline::emit(Tick when, std::string text, Tag tag) {
    if (gw_ != nullptr && in_hook())
        held_.push_back({when, std::move(text), tag});
    else
        print(when, text, tag);
}

// Writes out pending repeats before the new line, so the order on the timeline is kept, and ends
// the run of equal lines.
void Timeline::print(Tick when, const std::string &text, Tag tag) {
    fold_repeats();
    last_was_repeatable_ = false;
    out_.event(when, text, tag);
}

// Prints the first of a run of equal lines and only counts the rest. Five equal cycles at ticks
// 100 to 500 print the first, leave a count of 4 and an interval of 100, and fold_repeats later
// adds one line for the four. The text must match exactly, so a storm second with another frame
// count starts a new run.
void Timeline::print_repeatable(Tick when, const std::string &text, Tag tag) {
    if (last_was_repeatable_ && text == repeat_text_) {
        const Tick interval = when - repeat_last_;
        // The first interval is measured from the printed line; one later interval that differs is
        // enough to leave out the "one every" part.
        if (repeat_count_ == 0)
            repeat_interval_ = interval;
        else if (interval != repeat_interval_)
            repeat_regular_ = false;
        ++repeat_count_;
        repeat_last_ = when;
        return;
    }
    fold_repeats();
    out_.event(when, text, tag);
    repeat_text_ = text;
    repeat_tag_ = tag;
    repeat_last_ = when;
    repeat_count_ = 0;
    repeat_regular_ = true;
    last_was_repeatable_ = true;
}

// A single repeat is printed in full with its own time; two or more become one line stamped with
// the last. Only the count is reset here: the callers decide whether the run may go on.
void Timeline::fold_repeats() {
    if (repeat_count_ == 1) {
        out_.event(repeat_last_, repeat_text_, repeat_tag_);
    } else if (repeat_count_ > 1) {
        std::string line =
            "... " + std::to_string(repeat_count_) +
            (std::string_view(repeat_tag_.kind) == "storm" ? " more seconds of storm like this"
                                                           : " more probe cycles like this");
        if (repeat_regular_)
            line += ", one every " + duration_text(repeat_interval_);
        out_.event(repeat_last_, line, {"repeated"});
    }
    repeat_count_ = 0;
}

/* ---- capture ------------------------------------------------------------------------ */

void Timeline::set_capture(std::unique_ptr<CaptureWriter> writer) {
    // The old writer is flushed before it is replaced. A null writer ends the capture.
    if (capture_)
        capture_->flush();
    capture_ = std::move(writer);
    observe_frames();
}

namespace {

// Broadcast is tested first, because the broadcast address also has the group bit set and would
// otherwise count as multicast.
Reception reception_of(const FrameInfo &info, const sim::Mac &station) {
    if (is_broadcast(info.dst))
        return Reception::Broadcast;
    if (is_multicast(info.dst))
        return Reception::Multicast;
    return info.dst == station ? Reception::Unicast : Reception::Promiscuous;
}

} // namespace

void Timeline::capture_frame(const sim::FrameEvent &ev, bool sender_dark) {
    if (!capture_)
        return;
    using K = sim::Point::Kind;
    const bool from_gw = ev.from.kind == K::Port;
    const bool to_gw = ev.to.kind == K::Port;
    /* On a wire: not kept in by a dark PHY, not sent into an empty socket. */
    const bool left = !sender_dark && !(ev.fate == sim::Fate::Unplugged && ev.to.kind == K::None);
    const FrameInfo info = decode_frame(ev.frame);
    const Reception rx = reception_of(info, station_mac());
    if (from_gw && left) {
        /* The first probe of each cycle or burst on a wire says which it is. */
        std::string comment;
        // Only the first probe with a new burst serial gets the comment; the serial is then noted,
        // so the burst's other probes are written without one.
        if (info.probe && last_burst_serial_ != commented_serial_) {
            comment = last_burst_line_;
            commented_serial_ = last_burst_serial_;
        }
        capture_->write(ev.tick, ev.from.id, Direction::Outbound, rx, ev.frame, comment);
    }
    // A frame on a wire between two of the gateway's ports is written twice, outbound on the one
    // and inbound on the other.
    if (to_gw && ev.fate == sim::Fate::Delivered)
        capture_->write(ev.tick, ev.to.id, Direction::Inbound, rx, ev.frame);
    // A frame between two points outside the gateway belongs to none of its ports, so it is
    // written with port 0 and no direction.
    if (!from_gw && !to_gw && ev.from.kind != K::None && left)
        capture_->write(ev.tick, 0, Direction::Unknown, rx, ev.frame);
}

/* ---- helpers ---------------------------------------------------------------------- */

int Timeline::port_of_phy(int phy) const {
    for (int p = 1; p <= gw_->port_count(); ++p)
        if (gw_->phy_of(p) == phy)
            return p;
    return 0;
}

// The source address that marks a probe as the gateway's own: arrival_text and settle treat any
// other source as another station.
sim::Mac Timeline::station_mac() const {
    /* Without a flash reader the module reads all ones. */
    if (gw_->config().flash == sim::FlashType::None)
        return sim::kBroadcastMac;
    return gw_->config().station_mac;
}

} // namespace loopsim
