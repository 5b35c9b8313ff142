/* session.cpp - a loopsim session: running one line, the command table's dispatch, help. */
#include "session.hpp"

#include "arguments.hpp"
#include "commands.hpp"
#include "control_files_help.hpp"
#include "frame_info.hpp"

#include "host_kernel/printk.hpp"

#include <string>

namespace loopsim {

// Takes a script line apart, finds its command in the table and calls the handler through a member
// pointer. Handlers report bad words by throwing UsageError. After each command check_output()
// looks for failed writes and LAN limits, and throws FatalError to end the run. The quit command
// only sets a flag, which the caller reads once the line is done.
Session::Session(Output &out, Options options)
    : out_(out), interrupt_(options.interrupt),
      timeline_(out, options.verbose, [this](const sim::Point &p) { return point_text(p); }) {
    /* The timeline hears every kernel line through its sink and keeps its
     * own bounded copy: the kernel keeps none. */
    host_kernel::set_printk_retention(0);
}

// The timeline lets go of the gateway while it still exists; only then is the gateway destroyed.
Session::~Session() {
    timeline_.attach(nullptr);
    gw_.reset();
}

Tick Session::now() const {
    return host_kernel::now_ticks();
}

/* ---- dispatch --------------------------------------------------------------- */

void Session::execute(std::string_view line, const Location &where) {
    /* say prints the rest of its line as it is written. */
    const std::size_t start = line.find_first_not_of(" \t");
    // Matches "say" only as a whole word: "saying" goes on to the command table. It comes before
    // split_words() so that quotes and '#' in the narration stay as they are. The size test comes
    // before line[start + 3] is read, as a bare "say" ends there.
    if (start != std::string_view::npos && line.substr(start, 3) == "say" &&
        (line.size() == start + 3 || line[start + 3] == ' ' || line[start + 3] == '\t')) {
        const std::size_t text = line.find_first_not_of(" \t", start + 3);
        std::string_view said = text == std::string_view::npos ? "" : line.substr(text);
        // Also drops the '\r' that a script with CRLF line ends leaves behind.
        while (!said.empty() && (said.back() == ' ' || said.back() == '\t' || said.back() == '\r'))
            said.remove_suffix(1);
        timeline_.command_done();
        out_.narrate(said);
        check_output();
        return;
    }
    const Words w = split_words(line);
    // Blank lines give no words and do nothing, not even the output check.
    if (w.empty())
        return;
    if (w[0].redirect)
        throw UsageError("a line cannot start with '>'");
    const Command *c = find_command(w[0].text);
    // A table entry without a handler has help text but cannot be run here, so it is refused like
    // an unknown name.
    if (c == nullptr || c->handler == nullptr) {
        std::string msg = "unknown command " + in_quotes(w[0].text);
        if (const auto s = suggest_command(w[0].text))
            msg += " (did you mean " + in_quotes(*s) + "?)";
        throw UsageError(msg + "; 'help' lists the commands");
    }
    (this->*(c->handler))(w, where);
    // Not reached when the handler throws; the exception goes straight to the caller.
    timeline_.command_done();
    check_output();
}

void Session::check_output() {
    // Flushing makes a buffered write fail now, at this command, and not at the end of a long run.
    out_.flush();
    if (out_.failed())
        throw FatalError("writing the output failed: " + out_.failure());
    // Without a capture the pointer is null and there is nothing to check.
    if (const CaptureWriter *c = timeline_.capture(); c != nullptr && c->failed())
        throw FatalError("writing the capture " + c->path() + " failed: " + c->failure());
    // Before the first gateway is made there is no LAN that could have hit a limit.
    if (gw_) {
        if (const std::optional<sim::LimitHit> hit = gw_->lan().limit_hit())
            throw FatalError(
                "the LAN went past its limit of " + hit->what + " at " + time_text(hit->when) +
                ": a flood the hop budget cannot stop (hubs joined by more than one cable, "
                "or a large hops=); loopsim stops here");
    }
}

void Session::cmd_quit(const Words &w, const Location &) {
    arg_count(w, 0, 0);
    // Takes effect after this line: run_line() then returns Quit, and the loops stop.
    quit_ = true;
}

void Session::cmd_verbose(const Words &w, const Location &) {
    arg_count(w, 1, 1);
    timeline_.set_verbose(parse_yes_no(w[1].text, "verbose"));
}

void Session::cmd_help(const Words &w, const Location &) {
    arg_count(w, 0, 1);
    // w[0] is the command itself, so a size of 2 means one name was given. As in main(), commands
    // are tried before control files, but here an unknown name throws and so stops a script.
    if (w.size() == 2) {
        const Command *c = find_command(w[1].text);
        if (c == nullptr) {
            const std::string file = control_file_help(w[1].text);
            if (file.empty())
                throw UsageError("help: no command or control file " + in_quotes(w[1].text) +
                                 "; 'help' lists the commands, 'help control-files' the files");
            out_.text(file);
            return;
        }
        out_.text(command_help(*c));
        return;
    }
    out_.text("Commands, one a line:\n" + command_reference());
}

} // namespace loopsim
