/* timeline.hpp - turns what happens in the simulated gateway into timeline
 * lines: probe cycles and recovery bursts (one line each, repeats folded),
 * probes coming back, ports shut and reopened, auto-negotiation restarts,
 * kernel log lines, loop types and the recovery timer; with verbose, every
 * frame on every wire and every switch request as well. It also feeds the
 * capture file.
 *
 * It only formats what the simulator reports: each frame the module sends
 * and each switch request it makes, tagged with the kernel context that made
 * it (which timer's handler, which run of it, the receive hook, process
 * context); the receive hook's verdict on each frame; every frame on every
 * wire; the kernel log; the entries into and exits from timer handlers; and,
 * at safe points between simulation steps and after commands (never from
 * inside a module call), the kernel's pending timers by name and the loop
 * types control file.
 *
 * A returning probe is reported with the hook's verdict on it. The frame
 * observer sees a frame just before the driver hands it to the hook; what
 * the hook does meanwhile (a shutdown) is held back until its verdict comes,
 * then the arrival line is printed with its outcome, then the held lines. */
#pragma once

#include "capture.hpp"
#include "duration.hpp"
#include "frame_info.hpp"
#include "output.hpp"

#include "sim/gateway.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace loopsim {

class Timeline {
  public:
    /* Why ports are being opened or closed right now: labels the lines. */
    enum class Context { Run, ByHand, Unload };
    using PointNamer = std::function<std::string(const sim::Point &)>;

    Timeline(Output &out, bool verbose, PointNamer namer);
    ~Timeline();
    Timeline(const Timeline &) = delete;
    Timeline &operator=(const Timeline &) = delete;

    /* Watches this gateway from now on (null: none). */
    void attach(sim::Gateway *gw);
    /* The module was just loaded (clock back at 0): forget what was seen. */
    void loaded();

    void set_context(Context c) { context_ = c; }
    void set_verbose(bool on) {
        verbose_ = on;
        observe_frames();
    }
    bool verbose() const { return verbose_; }

    /* A line of the session's own (a LAN change, a control-file write). */
    void note(std::string_view text);
    /* Between simulation steps: everything due is printed. */
    void step_done();
    /* After a command: also folds up repeated cycles and flushes the capture. */
    void command_done();
    /* Before a write to a control file and after it: reports a change of the
     * probe timer (detection switched off, a new period). */
    void before_write();
    void after_write();

    /* Kernel log lines since the module was loaded, with their time: the
     * last kKernelLogLines of them, as a kernel's log buffer keeps. */
    static constexpr std::size_t kKernelLogLines = 10000;
    struct LogLine {
        Tick when;
        std::string text;
    };
    const std::deque<LogLine> &kernel_log() const { return kernel_log_; }

    /* What happened to a LAN port since the module was loaded, as its
     * shutdowns and reopenings were reported. */
    struct PortRecord {
        bool shut = false;
        Tick since = 0;  /* when the present state began */
        std::string why; /* while shut: what shut it */
        unsigned shutdowns = 0;
        unsigned reopenings = 0;
        Tick downtime = 0; /* of the shut spells that have ended */
        struct Change {
            Tick when;
            bool shut;
        };
        std::vector<Change> changes; /* since mark_changes(), the last kMaxChanges */
        Tick total_downtime(Tick now) const { return downtime + (shut ? now - since : 0); }
    };
    static constexpr std::size_t kMaxChanges = 16;
    /* Null for a port that never changed. */
    const PortRecord *port_record(int port) const;
    /* Starts the list of changes again (a run begins). */
    void mark_changes();
    /* When the recovery cycle is due, if its timer is pending. */
    std::optional<Tick> recovery_due() const { return recovery_at_; }

    /* Capture: from now on every frame goes to this file (null: stop). */
    void set_capture(std::unique_ptr<CaptureWriter> writer);
    const CaptureWriter *capture() const { return capture_.get(); }

  private:
    /* Hears the LAN's frames: each delivery to a host only while it is
     * printed or captured. */
    void observe_frames();
    struct Arrival {
        Tick when;
        int port;
        FrameInfo info;
    };
    /* Frames one run of one handler sent, not printed yet. */
    struct Burst {
        Tick when = 0;
        host_kernel::Context context;
        std::vector<sim::SentFrame> frames;
        std::set<int> dark_ports; /* ports whose PHY kept the burst's probe in */
    };
    struct ProbeTimer {
        bool pending = false;
        Tick fires_at = 0;
        bool operator==(const ProbeTimer &) const = default;
    };

    void on_frame(const sim::FrameEvent &ev);
    void on_switch(const sim::SwitchRequest &req);
    void on_send(const sim::SentFrame &f);
    void on_verdict(const sim::HookVerdict &v);
    void on_context(host_kernel::ContextChange change, const host_kernel::Context &c);

    /* Callback entry: queued kernel lines, sent bursts. */
    void catch_up(bool flush_bursts);
    void take_printk();
    /* A probe has come in and the hook's verdict on it is not known yet. */
    bool in_hook() const { return arrival_.has_value(); }
    void settle(bool consumed);
    void flush_bursts();
    void print_burst(const Burst &b);
    nlohmann::ordered_json burst_fields(const Burst &b) const;
    nlohmann::ordered_json json_fields(nlohmann::ordered_json fields) const;
    void check_module_view();
    void check_storm();
    void storm_second_over();
    void check_recovery_timer();
    ProbeTimer probe_timer() const;

    /* A timeline line: held while a hook runs, else printed. */
    void emit(Tick when, std::string text, Tag tag = {});
    void print(Tick when, const std::string &text, Tag tag = {});
    void print_repeatable(Tick when, const std::string &text, Tag tag);
    void fold_repeats();

    void capture_frame(const sim::FrameEvent &ev, bool sender_dark);
    std::string point(const sim::Point &p) const { return namer_(p); }
    int port_of_phy(int phy) const;
    sim::Mac station_mac() const;
    Tick now() const;

    Output &out_;
    bool verbose_;
    PointNamer namer_;
    sim::Gateway *gw_ = nullptr;
    Context context_ = Context::Run;

    std::optional<Arrival> arrival_;
    struct Held {
        Tick when;
        std::string text;
        Tag tag;
    };
    std::vector<Held> held_;
    std::vector<Held> tx_details_; /* verbose lines of an unprinted burst */
    std::optional<Burst> burst_;
    std::vector<LogLine> printk_queue_; /* filled by the log sink, emptied at callbacks */
    std::deque<LogLine> kernel_log_;

    /* The serial of each recovery run that reopened a port, until it ends;
     * a run that ended without one is told at the next safe point. */
    std::set<std::uint64_t> reopening_runs_;
    std::optional<Tick> recovery_idle_at_;

    std::vector<bool> phy_down_; /* by PHY address, as last seen */
    std::map<int, PortRecord> ports_;
    /* Storm volume: frames the gateway's switch forwarded, per port, counted
     * per simulated second. */
    std::vector<std::uint64_t> forwarded_last_; /* after the last step */
    std::vector<std::uint64_t> forwarded_base_; /* at the start of the second */
    std::optional<Tick> storm_second_;          /* the second being counted */
    std::optional<Tick> storm_last_;            /* the last second that had a storm */
    void port_changed(int port, bool shut, Tick when, std::string why);
    std::string arrival_text() const; /* the probe the hook is deciding on */

    std::string last_types_; /* loop_detect_status2 */
    std::optional<Tick> recovery_at_;
    ProbeTimer probe_before_;

    /* Folding of identical consecutive cycle lines. */
    std::string repeat_text_;
    Tag repeat_tag_;
    Tick repeat_last_ = 0;
    Tick repeat_interval_ = 0;
    bool repeat_regular_ = true;
    unsigned repeat_count_ = 0;
    bool last_was_repeatable_ = false;

    /* Probes the module let pass, by their line, until the command ends. */
    struct Passed {
        unsigned count = 0;
        Tick last = 0;
    };
    std::map<std::string, Passed> passed_;

    std::unique_ptr<CaptureWriter> capture_;
    std::uint64_t last_burst_serial_ = 0; /* the burst printed last, and its line */
    std::string last_burst_line_;
    std::uint64_t commented_serial_ = 0; /* the burst whose first probe has its comment */
};

} // namespace loopsim
