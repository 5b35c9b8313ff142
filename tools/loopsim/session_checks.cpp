/* session_checks.cpp - time, control files and checks: run, run until, cat, echo, expect. */
#include "session.hpp"

#include "arguments.hpp"
#include "commands.hpp"
#include "frame_info.hpp"
#include "proc_files.hpp"

#include "host_kernel/proc.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace loopsim {
namespace {

// Advances simulated time, reads and writes control files, and checks what they hold. A run steps
// the host kernel until its end, its condition or an interrupt; a run until without "within" gives
// up after the 3600 simulated seconds set here. Failed checks go through fail(), which counts and
// prints them and lets the script go on, while wrong words throw UsageError. cmd_run() and
// cmd_expect() find out whether a check passed by comparing the failure count before and after.
constexpr Tick kDefaultUntilLimit = 3600 * kTicksPerSecond;

/* A progress line for a long run, on a terminal only, at most ten a second,
 * from half a second of wall time on. */
class Progress {
  public:
    Progress(Output &out, Tick start, Tick limit)
        : out_(out), start_(start), limit_(limit),
          next_(std::chrono::steady_clock::now() + std::chrono::milliseconds(500)) {}
    // Wipes the line on every way out of run_for(), also when check_output() throws.
    ~Progress() { done(); }
    void at(Tick now) {
        // Reads the wall clock only at every 64th call, since a run can take a great many steps.
        // Off a terminal it returns before counting.
        if (!out_.progress_on() || (++steps_ & 63) != 0)
            return;
        const auto wall = std::chrono::steady_clock::now();
        if (wall < next_)
            return;
        next_ = wall + std::chrono::milliseconds(100);
        const Tick passed = now - start_;
        // With a start of 1000, a limit of 6000 and now at 2500, 1500 ticks have passed and 1500 *
        // 100 / 6000 shows 25%. A limit of 0 would divide by zero, so it shows 100.
        out_.progress("run: " + duration_text(passed) + " of " + duration_text(limit_) + " (" +
                      std::to_string(limit_ == 0 ? 100 : passed * 100 / limit_) +
                      "%), simulated time " + time_text(now) + "; Ctrl-C stops it");
    }
    void done() { out_.end_progress(); }

  private:
    Output &out_;
    Tick start_, limit_;
    std::chrono::steady_clock::time_point next_;
    unsigned steps_ = 0;
};

} // namespace

/* ---- time ---------------------------------------------------------------------------- */

bool Session::port_shut(int port) {
    // Without a loaded module no port counts as shut, so a run until open passes at once.
    if (!gw_ || !gw_->loaded())
        return false;
    // The status text has one character a port, port 1 first: in "00100000" index 2 is '1', so
    // port 3 is shut. A port past the end of the text counts as open. The port must be at least 1,
    // or the index would wrap.
    const std::string s = gw_->cat(kStatusFile);
    return static_cast<std::size_t>(port) <= s.size() &&
           s[static_cast<std::size_t>(port - 1)] == '1';
}

void Session::cmd_run(const Words &w, const Location &where) {
    // run_for() returns nothing, so a higher failure count is the only sign that the wait failed.
    // An interrupted wait counts as neither passed nor failed, and a plain run is no check at all.
    const int failed_before = failures_;
    const bool check = w.size() > 1 && w[1].text == "until";
    run_for(w, where);
    if (check && failures_ == failed_before && !interrupted())
        ++passed_;
}

void Session::run_for(const Words &w, const Location &where) {
    no_redirect(w);
    // With no argument this call throws the usage error, so w[1] can be read below.
    if (w.size() < 2)
        arg_count(w, 1, 1);
    sim::Gateway &gw = gateway();
    Tick limit = 0;
    // Stays 0 for a plain run; the tests on port below use that to skip the condition.
    int port = 0;
    bool want_shut = false;
    if (w[1].text == "until") {
        /* run until shut|open P [within DURATION] */
        if (w.size() != 4 && w.size() != 6)
            throw UsageError("run until: usage: run until shut|open P [within DURATION]");
        if (w[2].text != "shut" && w[2].text != "open")
            throw UsageError("run until: " + in_quotes(w[2].text) + ": wait for shut or open");
        want_shut = w[2].text == "shut";
        port = port_arg(w[3].text);
        limit = kDefaultUntilLimit;
        if (w.size() == 6) {
            if (w[4].text != "within")
                throw UsageError("run until: expected 'within DURATION' after the port, got " +
                                 in_quotes(w[4].text));
            limit = parse_duration(w[5].text);
        }
    } else {
        arg_count(w, 1, 1);
        limit = parse_duration(w[1].text);
    }
    // Reads the status file anew at each call, so it sees what the latest step changed.
    const auto reached = [&] { return port != 0 && port_shut(port) == want_shut; };
    const Tick start = gw.ticks();
    // At 100 ticks a second, a start of 1000 with "within 5s" gives a limit of 500 and an end of
    // 1500.
    const Tick end = start + limit;
    // If the port is already in the wanted state, no time passes and the check counts as passed.
    if (port != 0 && reached())
        return;
    // Must come before the first step: until_detail() explains a failed wait from the changes
    // recorded from here on.
    timeline_.mark_changes();
    Progress progress(out_, start, limit);
    while (host_kernel::step(end)) {
        timeline_.step_done();
        // Tested after every step, so the run stops at the step that made it true and simulated
        // time goes no further.
        if (port != 0 && reached())
            return;
        // Comes after the condition, so a wait that came true in the same step still passes.
        if (interrupted()) {
            progress.done();
            timeline_.note("run interrupted: stopped after " + duration_text(gw.ticks() - start) +
                           " of " + duration_text(limit));
            return;
        }
        progress.at(gw.ticks());
        // Checked at each step and not just after the command, so a flood or a full disk ends a
        // long run early.
        check_output();
    }
    progress.done();
    // The steps can run out before the end is reached. The rest is advanced in one go, so "run
    // 10s" always takes the full ten seconds unless it is stopped.
    if (gw.ticks() < end)
        host_kernel::advance(end - gw.ticks());
    timeline_.step_done();
    // Tests once more, because the last advance may have brought the wanted state after the loop's
    // own test.
    if (port != 0 && !reached())
        fail(where,
             "run until " + w[2].text + " " + std::to_string(port) + ": port " +
                 std::to_string(port) + " was still " + (want_shut ? "open" : "shut") + " after " +
                 duration_text(limit) + " (from " + time_text(start) + " to " + time_text(end) +
                 ")",
             until_detail(port, want_shut));
}

std::vector<std::string> Session::until_detail(int port, bool want_shut) const {
    std::vector<std::string> out;
    const Timeline::PortRecord *r = timeline_.port_record(port);
    // With no change to list, the port's present state is the explanation: shut all along, never
    // shut, or unchanged.
    if (r == nullptr || r->changes.empty()) {
        if (r != nullptr && r->shut)
            out.push_back("it has been shut since " + time_text(r->since) + ": " + r->why);
        else if (!want_shut)
            out.push_back("it was never shut since the module was loaded");
        else
            out.push_back("it did not change in that time");
        return out;
    }
    /* Each change in the wait, instants paired where one undid the other. */
    const auto &c = r->changes;
    for (std::size_t i = 0; i < c.size(); ++i) {
        std::string line =
            std::string(c[i].shut ? "shut" : "reopened") + " at " + time_text(c[i].when);
        // Two changes with the same time share a line. A reopening at 60.00s followed by a
        // shutdown at 60.00s reads "reopened at 60.00s and shut again in the same instant", and
        // the extra ++i skips the second one.
        if (i + 1 < c.size() && c[i + 1].when == c[i].when) {
            line += " and " + std::string(c[i + 1].shut ? "shut" : "reopened") +
                    " again in the same instant" +
                    (c[i + 1].shut ? " (the probes sent after the reopening found the loop)" : "");
            ++i;
        }
        out.push_back(line);
    }
    // Only a wait for open needs the reason the port is shut now; after a failed wait for shut the
    // port is open.
    if (r->shut && !want_shut)
        out.push_back("shut since " + time_text(r->since) + ": " + r->why);
    return out;
}

/* ---- control files --------------------------------------------------------------- */

std::string Session::proc_path(std::string_view command, std::string_view path) const {
    // The bare prefix "/proc/" is refused too, since it would leave an empty name.
    // "/proc/kelvra/loop_detect" becomes "kelvra/loop_detect", the form the registry uses.
    if (path.substr(0, kProcPrefix.size()) != kProcPrefix || path.size() == kProcPrefix.size())
        throw UsageError(std::string(command) + ": " + in_quotes(path) +
                         " is not a control file: give its path under /proc, like "
                         "/proc/kelvra/loop_detect");
    return std::string(path.substr(kProcPrefix.size()));
}

void Session::cmd_cat(const Words &w, const Location &) {
    arg_count(w, 1, 1);
    const std::string path = proc_path("cat", w[1].text);
    // Does not make the default gateway just to read a file. Like the read errors below, this is
    // printed without being counted as a failed check, and the script goes on.
    if (!gw_) {
        out_.error("cat: " + w[1].text + ": No such file or directory");
        return;
    }
    const host_kernel::ProcRead r = gw_->read(path);
    if (!r.ok()) {
        /* The kernel's answer, as cat prints it; then what a user wants to know. */
        std::string msg = "cat: " + w[1].text + ": " + errno_text(r.error);
        // EIO alone could mean other failures, so the hint is added only if the file exists.
        if (r.error == -EIO && host_kernel::proc_exists(path))
            msg += " (the file is write-only; 'status' shows which ports are shut and why)";
        out_.error(msg);
        return;
    }
    out_.text(r.text);
}

void Session::cmd_echo(const Words &w, const Location &) {
    std::size_t first = 1;
    bool newline = true;
    // Only the first word can be the option; a later "-n" is printed as text.
    if (w.size() > 1 && !w[1].redirect && w[1].text == "-n") {
        newline = false;
        first = 2;
    }
    std::size_t redirect = 0;
    // Looks at all the words before anything is written, so a second '>' is refused with no
    // effect.
    for (std::size_t i = first; i < w.size(); ++i)
        if (w[i].redirect) {
            if (redirect != 0)
                throw UsageError("echo: only one '>' a line");
            redirect = i;
        }
    // Index 0 is the command, so 0 can stand for "no redirect". The text then goes to the output,
    // and no gateway is needed.
    if (redirect == 0) {
        out_.text(join_words(w, first) + (newline ? "\n" : ""));
        return;
    }
    if (redirect + 1 >= w.size())
        throw UsageError("echo: '>' needs a file after it");
    // In "echo 1 > FILE" the redirect is word 2 of 4, and 2 + 2 equals the size. One more word
    // after the file breaks this.
    if (redirect + 2 != w.size())
        throw UsageError("echo: the file after '>' must end the line");
    const std::string &shown = w[redirect + 1].text;
    const std::string path = proc_path("echo", shown);
    std::string text;
    // Words are joined with single spaces, as a shell's echo does; spaces inside a quoted word are
    // kept. "echo > FILE" gives an empty text.
    for (std::size_t i = first; i < redirect; ++i)
        text += (i > first ? " " : "") + w[i].text;

    sim::Gateway &gw = gateway();
    // Noted before the write, so the command stands above the kernel lines the write may cause.
    timeline_.note(std::string("echo ") + (newline ? "" : "-n ") + shell_quote(text) + " > " +
                   shown);
    timeline_.before_write();
    // Set only around the write and put back to Run right after it, so that later changes are not
    // taken for ones made by hand.
    timeline_.set_context(Timeline::Context::ByHand);
    int r;
    if (newline) {
        r = gw.write(path, text);
    } else {
        // With -n the text must arrive without a newline, so this goes past gw.write() to the raw
        // call and has to drain the LAN itself.
        r = host_kernel::write_proc_file_raw(path, text);
        gw.lan().drain();
    }
    timeline_.set_context(Timeline::Context::Run);
    timeline_.after_write();
    // The handler's answer is a negative errno or a count. Errors are printed as a shell would,
    // but are not failed checks: a script needs an expect to test the outcome.
    if (r == -ENOENT)
        out_.error("echo: " + shown + ": No such file or directory");
    else if (r < 0)
        out_.error("echo: write error: " + errno_text(r));
    else if (timeline_.verbose())
        timeline_.note("  the write handler returned " + std::to_string(r) + " for " +
                       std::to_string(text.size() + (newline ? 1 : 0)) + " bytes");
}

/* ---- checks ------------------------------------------------------------------------- */

void Session::fail(const Location &where, const std::string &what,
                   const std::vector<std::string> &detail) {
    // Does not throw, so the script goes on and later checks still run. The count is what makes
    // exit_status() return 1.
    ++failures_;
    std::string msg = where.text() + ": " + what;
    for (const std::string &d : detail)
        msg += "\n  " + d;
    out_.error(msg);
}

bool Session::phy_on(int port) {
    // Without a gateway every port counts as powered down, so "expect phy 3 off" passes then.
    return gw_ && gw_->link_up(port);
}

bool Session::link_up(int port) {
    if (!phy_on(port))
        return false;
    const Element *e = element_on_port(port);
    if (e == nullptr)
        return false;
    if (e->kind != Kind::Cable)
        return true;
    // A cable needs power at both ends. For one between ports 1 and 2, asking about port 1 picks
    // port 2 as the other end. An end at a hub has port 0 and counts as up.
    const Place &other = e->places[0].port == port ? e->places[1] : e->places[0];
    return other.port == 0 || phy_on(other.port);
}

void Session::cmd_expect(const Words &w, const Location &where) {
    const int failed_before = failures_;
    expect(w, where);
    if (failures_ == failed_before)
        ++passed_;
}

void Session::expect(const Words &w, const Location &where) {
    no_redirect(w);
    if (w.size() < 2)
        arg_count(w, 2, 2);
    const std::string &what = w[1].text;
    // "phy" and "dmesg" are tried first; any other word must be a path under /proc.
    if (what == "phy") {
        arg_count(w, 3, 3);
        const int port = port_arg(w[2].text);
        if (w[3].text != "on" && w[3].text != "off")
            throw UsageError("expect phy: " + in_quotes(w[3].text) + ": expect on or off");
        const bool want = w[3].text == "on";
        if (phy_on(port) != want)
            fail(where, "expect phy " + std::to_string(port) + " " + w[3].text +
                            " failed: the PHY is " + (want ? "powered down" : "powered up"));
        return;
    }
    if (what == "dmesg") {
        const std::string text = join_words(w, 2);
        const auto &log = timeline_.kernel_log();
        // The whole line must be equal, not just a part of it, and any line the timeline still
        // keeps will do. On failure the last line is shown as a hint.
        if (std::none_of(log.begin(), log.end(), [&](const auto &l) { return l.text == text; }))
            fail(where, "expect dmesg failed: no kernel log line is " + shell_quote(text),
                 {log.empty() ? "the kernel log is empty"
                              : "last line: " + shell_quote(log.back().text)});
        return;
    }
    const std::string path = proc_path("expect", what);
    const std::string expected = join_words(w, 2);
    // A file that cannot be read is a failed check here, not a usage error, so the script goes on.
    if (!gw_) {
        fail(where, "expect " + what + " failed: cannot read it: No such file or directory");
        return;
    }
    const host_kernel::ProcRead r = gw_->read(path);
    if (!r.ok()) {
        fail(where, "expect " + what + " failed: cannot read it: " + errno_text(r.error));
        return;
    }
    // Drops one final newline, which a script line has no simple way to write. All other
    // characters must match, and the expected words are joined first, so text with several spaces
    // in a row has to be quoted.
    const std::string actual = without_newline(r.text);
    if (actual != expected)
        fail(where, "expect " + what + " failed",
             {"expected: " + shell_quote(expected), "actual:   " + shell_quote(actual)});
}

} // namespace loopsim
