/* session_status.cpp - looking at the gateway: the status table, the kernel log, captures. */
#include "session.hpp"

#include "arguments.hpp"
#include "commands.hpp"
#include "frame_info.hpp"
#include "proc_files.hpp"

#include <cstdio>

namespace loopsim {
namespace {} // namespace

/* ---- looking at the gateway ------------------------------------------------------------ */

void Session::cmd_status(const Words &w, const Location &) {
    arg_count(w, 0, 0);
    // Builds the gateway if the script has not done so, so status works as a first command. The
    // table then shows the default ports with the module not loaded.
    sim::Gateway &gw = gateway();
    std::string status, types;
    // The control files are read while the module is loaded. Otherwise both strings stay empty,
    // which gives "-" in the state and loop columns and no explanations below the table.
    if (gw.loaded()) {
        status = without_newline(gw.cat(kStatusFile));
        types = without_newline(gw.cat(kTypesFile));
    }
    std::string out =
        "gateway: " + gateway_text() + "; module " + (gw.loaded() ? "loaded" : "not loaded") + "\n";
    char line[160];
    // The column widths must match those of the row format below, or the headings drift away from
    // their columns.
    std::snprintf(line, sizeof line, "%4s  %-4s  %-3s  %-5s  %-4s  %9s  %10s  %s\n", "port", "link",
                  "PHY", "state", "loop", "frames in", "frames out", "plugged in");
    out += line;
    for (int p = 1; p <= gw.port_count(); ++p) {
        const auto i = static_cast<std::size_t>(p - 1);
        // The status file holds one character per port, with port 1 at index 0. For "01", port 1
        // is open and port 2 is shut; a third port would lie past the end and show "-". A
        // character other than 0 or 1 shows "?".
        const std::string state = i < status.size() ? (status[i] == '1'   ? "shut"
                                                       : status[i] == '0' ? "open"
                                                                          : "?")
                                                    : "-";
        const std::string loop = i < types.size() ? std::string(1, types[i]) : "-";
        const sim::PortCounters c = gw.port(p);
        std::snprintf(line, sizeof line, "%4d  %-4s  %-3s  %-5s  %-4s  %9llu  %10llu  %s\n", p,
                      link_up(p) ? "up" : "down", phy_on(p) ? "on" : "off", state.c_str(),
                      loop.c_str(), static_cast<unsigned long long>(c.wire.rx),
                      static_cast<unsigned long long>(c.wire.tx), plugged_text(p).c_str());
        out += line;
    }
    out += why_text(status, types);
    out_.text(out);
}

// Explains each port that the module's status marks with '1'. The module says that a port is shut;
// the timeline's record adds since when and why. The two are compared because they can differ.
// Needs a built gateway, which cmd_status provides.
std::string Session::why_text(const std::string &status, const std::string &types) const {
    std::string out;
    const Tick t = now();
    const std::optional<Tick> due = timeline_.recovery_due();
    for (int p = 1; p <= gw_->port_count(); ++p) {
        const auto i = static_cast<std::size_t>(p - 1);
        if (i >= status.size() || status[i] != '1')
            continue;
        const Timeline::PortRecord *r = timeline_.port_record(p);
        std::string line = "port " + std::to_string(p) + " is shut";
        // A record that is not shut, or no record, means the timeline did not see the PHY go down,
        // although the module marks the port shut. The other branch says so instead of inventing a
        // time.
        if (r != nullptr && r->shut) {
            line += " since " + time_text(r->since) + " (" + duration_text(t - r->since) +
                    " ago): " + r->why;
            // The loop type is added for '1' and '2'; other characters add nothing.
            if (i < types.size() && (types[i] == '1' || types[i] == '2'))
                line += types[i] == '1' ? ", loop type 1 (its own probe came back)"
                                        : ", loop type 2 (a probe crossed between ports)";
        } else {
            line += ", its PHY powered up (the module marks it shut; nothing powered it down)";
        }
        // In the operator edition a port closed by hand stays shut through the recovery cycle.
        // This is tested before the due time so that no reopening is promised for it. The
        // comparison depends on the exact reason text in the timeline's record, so the two must
        // change together.
        const bool asleep =
            config_.operator_edition && r != nullptr && r->shut && r->why == "closed by hand";
        if (asleep)
            line += "; asleep: it stays shut until opened by hand (operate_lanport)";
        else if (due)
            line += "; the recovery cycle reopens it at " + time_text(*due) + " (in " +
                    duration_text(*due - t) + ")";
        else
            line += "; no recovery cycle is due";
        out += line + "\n";
    }
    return out;
}

void Session::cmd_summary(const Words &w, const Location &) {
    arg_count(w, 0, 0);
    print_summary(true);
}

void Session::print_summary(bool even_if_empty) {
    // With no checks made and the module never loaded there is nothing to report, and the summary
    // is skipped. The summary command passes true and gets its output regardless.
    if (!even_if_empty && passed_ == 0 && failures_ == 0 && !ever_loaded_)
        return;
    const Tick t = now();
    // gw_ is read as it stands, so a summary does not create a gateway. Without one the port list
    // is empty.
    const int ports = gw_ ? gw_->port_count() : 0;
    if (out_.json()) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (int p = 1; p <= ports; ++p) {
            const Timeline::PortRecord *r = timeline_.port_record(p);
            // A port with no record is still listed, with zeros and shut false, so readers find an
            // entry for each port. Downtime is in seconds, converted from ticks.
            list.push_back({{"port", p},
                            {"shutdowns", r ? r->shutdowns : 0},
                            {"reopenings", r ? r->reopenings : 0},
                            {"downtime",
                             r ? static_cast<double>(r->total_downtime(t)) / kTicksPerSecond : 0.0},
                            {"shut", r != nullptr && r->shut}});
        }
        // The time is given three ways: t in seconds, ticks as the raw count and time as the text
        // form.
        out_.json_line({{"kind", "summary"},
                        {"t", static_cast<double>(t) / kTicksPerSecond},
                        {"ticks", t},
                        {"time", time_text(t)},
                        {"checks_passed", passed_},
                        {"checks_failed", failures_},
                        {"ports", list}});
        return;
    }
    const auto count = [](int n, const char *one, const char *many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    // Three passed and no failures read "3 checks passed, none failed"; with neither, the line
    // says "no checks".
    std::string out =
        "summary at " + time_text(t) + ": " +
        (passed_ + failures_ == 0
             ? std::string("no checks")
             : count(passed_, "check", "checks") + " passed, " +
                   (failures_ == 0 ? std::string("none") : std::to_string(failures_)) + " failed") +
        "\n";
    std::string never;
    for (int p = 1; p <= ports; ++p) {
        const Timeline::PortRecord *r = timeline_.port_record(p);
        // Ports that were never shut are gathered into one closing line instead of getting a line
        // each.
        if (r == nullptr || r->shutdowns == 0) {
            never += (never.empty() ? "" : " ") + std::to_string(p);
            continue;
        }
        // total_downtime is asked for the current time t, and a port that is still down is marked
        // "shut now".
        out += "  port " + std::to_string(p) + ": shut " +
               count(static_cast<int>(r->shutdowns), "time", "times") + ", reopened " +
               count(static_cast<int>(r->reopenings), "time", "times") + ", down " +
               duration_text(r->total_downtime(t)) + " in all" + (r->shut ? ", shut now" : "") +
               "\n";
    }
    if (!never.empty())
        out += std::string("  ") + (never.find(' ') == std::string::npos ? "port " : "ports ") +
               never + ": never shut\n";
    // Quiet mode holds back the text summary; the JSON branch above has already returned and does
    // not consult it here.
    if (!out_.quiet())
        out_.text(out);
}

void Session::cmd_dmesg(const Words &w, const Location &) {
    arg_count(w, 0, 0);
    std::string out;
    char stamp[40];
    for (const Timeline::LogLine &l : timeline_.kernel_log()) {
        // Imitates the kernel's stamp of seconds and microseconds. The ticks left over after whole
        // seconds are multiplied by 10000 and padded to six digits, so 7 ticks past second 12
        // print as "12.070000", with the seconds right-aligned to five places.
        std::snprintf(stamp, sizeof stamp, "[%5llu.%06llu] ",
                      static_cast<unsigned long long>(l.when / kTicksPerSecond),
                      static_cast<unsigned long long>(l.when % kTicksPerSecond * 10000));
        out += stamp + l.text + "\n";
    }
    out_.text(out);
}

void Session::set_capture(const std::string &path) {
    // The new file is opened before the timeline is touched, so a path that cannot be written
    // leaves a running capture in place.
    std::unique_ptr<CaptureWriter> writer;
    try {
        writer = std::make_unique<CaptureWriter>(path);
    } catch (const std::exception &e) {
        throw UsageError("capture: cannot write " + path + ": " + e.what());
    }
    // Makes sure a gateway exists and is attached to the timeline before the capture starts.
    gateway();
    timeline_.set_capture(std::move(writer));
    timeline_.note("capture: every frame on every wire goes to " + path);
}

void Session::cmd_capture(const Words &w, const Location &) {
    arg_count(w, 1, 1);
    if (w[1].text == "off") {
        // "capture off" with no capture running does nothing and prints nothing.
        if (const CaptureWriter *c = timeline_.capture()) {
            timeline_.command_done(); /* flushes it: a failed write is an error */
            check_output();
            // The message is built while the writer still exists: c points to an object the
            // timeline owns, and it must not be used after set_capture(nullptr). The flush and
            // check come first, so a failed write is reported instead of a record count.
            const std::string msg =
                "capture stopped: " + std::to_string(c->records()) + " records in " + c->path();
            timeline_.set_capture(nullptr);
            timeline_.note(msg);
        }
        return;
    }
    set_capture(w[1].text);
}

} // namespace loopsim
