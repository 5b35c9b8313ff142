/* main.cpp - loopsim's command line: the loop detector on a simulated
 * gateway and LAN, driven by a script, standard input, an interactive shell
 * or the built-in demo. */
#include "commands.hpp"
#include "control_files_help.hpp"
#include "demo.hpp"
#include "script.hpp"
#include "shell.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

// Turns the command line into one simulated session and an exit status. Help, version and print
// requests are answered first and return through written(), before any session exists. Otherwise
// main() opens the script, caps the heap, then builds an Output and a Session on top of it. The
// capture is set first, then the -e commands, the script or demo, and the shell run in that order,
// each only if the step before ended with Done. A LineResult carries the outcome between them, and
// exit_status() turns it into the status, unless writing the output failed.
constexpr const char *kVersion = "loopsim 0.1";

/* The heap loopsim allows itself: past it an allocation fails (a clear
 * message and exit 3) long before the kernel's OOM killer would act. Not
 * under a sanitizer, whose shadow memory this would starve. */
constexpr rlim_t kMemoryLimit = rlim_t{4} << 30;

// Lowers only the soft limit, and only when it is unlimited or above 4 GiB, so a tighter limit set
// by the caller stays in force. A failure of either call is ignored: the run then goes on without
// this cap.
void limit_memory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    rlimit r{};
    if (getrlimit(RLIMIT_DATA, &r) == 0 &&
        (r.rlim_cur == RLIM_INFINITY || r.rlim_cur > kMemoryLimit)) {
        r.rlim_cur = kMemoryLimit;
        setrlimit(RLIMIT_DATA, &r);
    }
#endif
}

// The command list comes from command_reference(), as it does for 'loopsim help', so the two stay
// the same when the table changes.
std::string footer() {
    return "\nWithout SCRIPT, -e or -i, loopsim runs its demo.\n\n"
           "Script commands, one a line ('#' starts a comment; words are quoted as in a shell):\n" +
           loopsim::command_reference() +
           "\nThe timeline shows simulated time since the module was loaded, [  12.34s].\n"
           "Exit status: 0 all went well; 1 an expect or a run until failed; 2 a command could "
           "not\n"
           "run (the script stops at that line) or an argument was bad; 3 an internal failure.\n";
}

} // namespace

/* The status to exit with once everything is written to standard output:
 * a failed write (a full disk) is an error, not a silent success. */
int written(int status) {
    // CLI11 prints through std::cout and the rest through stdio, so both are flushed and checked.
    // ferror() also catches a write that failed earlier, even when this last flush has nothing
    // left to write.
    std::cout.flush();
    if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "loopsim: writing the output failed: %s\n", std::strerror(errno));
        return loopsim::kExitInternal;
    }
    return status;
}

int main(int argc, char **argv) {
    /* loopsim help [COMMAND]: the command list or one command (a script named
     * help is run as ./help). */
    if (argc >= 2 && std::strcmp(argv[1], "help") == 0) {
        // argv holds the program, "help" and at most one name, so more than three entries is a
        // usage error.
        if (argc > 3) {
            std::fprintf(stderr, "loopsim: usage: loopsim help [COMMAND]\n");
            return loopsim::kExitError;
        }
        if (argc == 2) {
            std::fputs(("Commands, one a line:\n" + loopsim::command_reference()).c_str(), stdout);
            return written(loopsim::kExitOk);
        }
        // Commands are looked up before control files, so a name known to both shows the command's
        // help.
        const loopsim::Command *c = loopsim::find_command(argv[2]);
        if (c == nullptr) {
            // An empty text means there is no such control file, and only then is the name
            // reported as unknown.
            const std::string file = loopsim::control_file_help(argv[2]);
            if (!file.empty()) {
                std::fputs(file.c_str(), stdout);
                return written(loopsim::kExitOk);
            }
            std::fprintf(stderr,
                         "loopsim: help: no command or control file '%s'; 'loopsim help' lists "
                         "the commands, 'loopsim help control-files' the files\n",
                         argv[2]);
            return loopsim::kExitError;
        }
        std::fputs(loopsim::command_help(*c).c_str(), stdout);
        return written(loopsim::kExitOk);
    }
    CLI::App app{"loopsim: the loop detector module on a simulated gateway and LAN, run in "
                 "simulated time. Shows the probes, the loops found, the ports shut and reopened "
                 "and the control files' text.",
                 "loopsim"};
    std::string script;
    bool interactive = false, quiet = false, verbose = false, demo = false, print_demo = false,
         json = false;
    std::vector<std::string> commands;
    std::string capture;
    app.add_option("SCRIPT", script, "A script of commands; - reads them from standard input")
        ->type_name("FILE");
    app.add_flag(
        "-i,--interactive", interactive,
        "An interactive shell with line editing and history (after SCRIPT and -e, if given)");
    auto *q = app.add_flag("-q,--quiet", quiet,
                           "Print only what cat, status, dmesg and failed checks print");
    auto *v = app.add_flag("-v,--verbose", verbose,
                           "Also every frame on every wire and every switch request");
    // q excludes v and j excludes q, so --quiet goes with neither of the other two, while --json
    // and --verbose may be combined.
    q->excludes(v);
    auto *j = app.add_flag("--json", json,
                           "Print every timeline line, narration, command output and the "
                           "summary as one JSON object a line (JSON Lines; see docs/loopsim.md)");
    j->excludes(q);
    // Without allow_extra_args(false) a vector option takes the words that follow as well: in "-e
    // status test.sim" the script's name would become a second command.
    app.add_option("-e,--execute", commands, "Run this command first (may be repeated)")
        ->type_name("COMMAND")
        ->allow_extra_args(false); /* one command per -e, then the script */
    app.add_option("-c,--capture", capture,
                   "Write every frame on every wire to this pcap file, as 'capture FILE' does")
        ->type_name("FILE");
    auto *d = app.add_flag("--demo", demo, "Run the built-in demo");
    app.add_flag("--print-demo", print_demo, "Print the demo's script and exit");
    app.set_version_flag("--version", kVersion);
    app.footer(footer());
    try {
        app.parse(argc, argv);
        // Thrown inside the try so that it is reported like any other bad argument. It has to wait
        // for parse(), which fills in script and commands.
        if (demo && (!script.empty() || !commands.empty()))
            throw CLI::ValidationError("--demo",
                                       "--demo runs on its own: give no SCRIPT and no -e");
        (void)d;
    } catch (const CLI::ParseError &e) {
        // --help and --version also arrive here as exceptions: app.exit() prints their text and
        // returns 0. CLI11's own codes for real errors are folded into 2, the status the footer
        // promises for a bad argument.
        const int r = app.exit(e);
        return r == 0 ? written(loopsim::kExitOk) : loopsim::kExitError;
    }
    if (print_demo) {
        // Written by its length, so the text needs no terminating null.
        std::fwrite(loopsim::demo_script().data(), 1, loopsim::demo_script().size(), stdout);
        return written(loopsim::kExitOk);
    }

    // Declared outside the try and opened before the session is made, so a script that cannot be
    // read ends with status 2 before any command has run.
    std::ifstream file;
    if (!script.empty() && script != "-") {
        std::error_code ec;
        // Opening a directory for reading can succeed on Linux and fail only at the first read, so
        // it is refused here with a clear message. The error_code overload does not throw; a path
        // that cannot be examined falls through to open(), which reports it.
        if (std::filesystem::is_directory(script, ec)) {
            std::fprintf(stderr, "loopsim: %s is a directory, not a script\n", script.c_str());
            return loopsim::kExitError;
        }
        file.open(script);
        if (!file) {
            std::fprintf(stderr, "loopsim: cannot read %s: %s\n", script.c_str(),
                         std::strerror(errno));
            return loopsim::kExitError;
        }
    }

    // Comes after the early exits, so only a real run is limited, and before the session, whose
    // allocations the limit is for.
    limit_memory();
    // Made outside the try so that it outlives the session, which keeps a reference to it, and so
    // that the catch blocks can still report through it.
    loopsim::Output out(stdout, stderr, quiet);
    out.set_json(json);
    try {
        // Only an interactive run gets the interrupt flag. With nullptr Session::interrupted() is
        // always false, and a run cannot be stopped halfway that way.
        loopsim::Session session(
            out,
            loopsim::Options{verbose, interactive ? loopsim::shell_interrupt_flag() : nullptr});
        loopsim::LineResult r = loopsim::LineResult::Done;
        if (!capture.empty()) {
            try {
                session.set_capture(capture);
            } catch (const loopsim::UsageError &e) {
                out.error(std::string("loopsim: ") + e.what());
                return loopsim::kExitError;
            }
        }
        // Runs before the script, so -e can set up what the script then uses. If a line ends with
        // anything but Done, neither the script nor the shell starts.
        if (!commands.empty())
            r = loopsim::run_lines(session, out, commands, "-e");
        if (r == loopsim::LineResult::Done) {
            if (script == "-") {
                r = loopsim::run_stream(session, out, std::cin, "<stdin>");
            } else if (!script.empty()) {
                r = loopsim::run_stream(session, out, file, script);
                // getline() ends the loop in run_stream() in the same way at the end of the file
                // and on a read error, and both give Done. Only bad() tells a broken read from a
                // complete script.
                if (file.bad()) {
                    out.error("loopsim: reading " + script + " failed: " + std::strerror(errno));
                    return loopsim::kExitError;
                }
            } else if (demo || (commands.empty() && !interactive)) {
                // An empty command line runs the demo, and so does one with only options such as
                // -c or -q. With -e or -i given, nothing is added.
                std::istringstream in{std::string(loopsim::demo_script())};
                r = loopsim::run_stream(session, out, in, "<demo>");
            }
        }
        // The shell starts only after Done, so a quit in the script ends the program. After Done
        // or Quit without a shell the summary is printed; after an error it is not.
        if (r == loopsim::LineResult::Done && interactive)
            r = loopsim::run_shell(session, out);
        else if (r == loopsim::LineResult::Done || r == loopsim::LineResult::Quit)
            session.print_summary();
        out.flush();
        // run_line() has already reported the fatal error, which may itself be a failed write.
        // Returning here avoids reporting that a second time.
        if (r == loopsim::LineResult::Fatal)
            return loopsim::exit_status(session, r);
        // fclose() does the last flush and can be the first to see a full disk. A failed write
        // gives status 3 even if checks failed as well. Standard output must not be used after
        // this, and the session's destructor has yet to run.
        if (out.failed() || std::fclose(stdout) != 0) {
            std::fprintf(stderr, "loopsim: writing the output failed: %s\n",
                         out.failed() ? out.failure().c_str() : std::strerror(errno));
            return loopsim::kExitInternal;
        }
        return loopsim::exit_status(session, r);
    } catch (const std::bad_alloc &) {
        // bad_alloc derives from std::exception, so its handler must come first. The session is
        // already destroyed here, which gives memory back for building the message. The shift
        // turns bytes into GiB: 4 << 30 gives 4 again.
        out.error("loopsim: out of memory: the run needed more than the " +
                  std::to_string(kMemoryLimit >> 30) + " GiB loopsim allows itself");
        return loopsim::kExitInternal;
    } catch (const std::exception &e) {
        out.error(std::string("loopsim: internal error: ") + e.what());
        return loopsim::kExitInternal;
    }
}
