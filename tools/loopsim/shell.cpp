/* shell.cpp - the readline loop. */
#include "shell.hpp"

#include "commands.hpp"
#include "duration.hpp"

#include "host_kernel/proc.hpp"

#include <readline/history.h>
#include <readline/readline.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace loopsim {
namespace {

constexpr int kHistoryLines = 1000;

// An empty variable counts as unset, so LOOPSIM_HISTORY="" falls through to HOME. With neither
// usable the result is empty, and run_shell then skips both the load and the save: history lasts
// only as long as the session.
std::string history_file() {
    if (const char *f = std::getenv("LOOPSIM_HISTORY"); f != nullptr && *f != '\0')
        return f;
    if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::string(home) + "/.loopsim_history";
    return "";
}

/* Completion candidates for the word being typed. */
std::vector<std::string> g_candidates;

// readline calls this with state 0 for the first match and again with a nonzero state until it
// returns null. The static index keeps the place between calls and is advanced before the test, so
// a candidate is not offered twice.
char *next_candidate(const char *text, int state) {
    static std::size_t index;
    if (state == 0)
        index = 0;
    const std::size_t len = std::strlen(text);
    while (index < g_candidates.size()) {
        const std::string &c = g_candidates[index++];
        if (c.compare(0, len, text) == 0)
            return strdup(c.c_str()); /* readline frees it */
    }
    return nullptr;
}

char **complete(const char *text, int start, int /*end*/) {
    rl_attempted_completion_over = 1; /* no file names from the host */
    g_candidates.clear();
    // start is the offset of the word in the line. For "  he" it is 2 and only blanks precede it,
    // so command names are offered; for "cat /pr" it is 4 and the candidates are control-file
    // paths.
    const bool first_word = std::string_view(rl_line_buffer, static_cast<std::size_t>(start))
                                .find_first_not_of(" \t") == std::string_view::npos;
    if (first_word) {
        for (const Command &c : commands())
            if (c.name != "#")
                g_candidates.emplace_back(c.name);
    } else {
        for (const std::string &p : host_kernel::proc_paths())
            g_candidates.push_back("/proc/" + p);
    }
    return rl_completion_matches(text, next_candidate);
}

struct LineFree {
    void operator()(char *p) const { std::free(p); }
};

/* While a command runs, Ctrl-C asks it to stop (a run stops at the current
 * instant); at the prompt it drops the line being typed and gives a fresh
 * prompt, as in a shell. */
std::atomic<bool> g_running{false};
std::atomic<bool> g_interrupt{false};

void on_interrupt(int) {
    if (g_running.load()) {
        g_interrupt.store(true);
        return;
    }
    static constexpr char kNewline = '\n';
    if (write(STDOUT_FILENO, &kNewline, 1) < 0) {
        /* nothing to do about it */
    }
    // The newline went out behind readline's back, so it has to be told that the cursor is on a
    // fresh line before it redraws.
    rl_on_new_line();
    rl_replace_line("", 0);
    rl_redisplay();
}

} // namespace

const std::atomic<bool> *shell_interrupt_flag() {
    return &g_interrupt;
}

LineResult run_shell(Session &session, Output &out) {
    rl_readline_name = "loopsim";
    struct sigaction interrupt {};
    interrupt.sa_handler = on_interrupt;
    sigemptyset(&interrupt.sa_mask);
    struct sigaction previous {};
    sigaction(SIGINT, &interrupt, &previous);
    // Keeps readline from putting its own handlers in place of on_interrupt while it waits for a
    // line.
    rl_catch_signals = 0;
    rl_attempted_completion_function = complete;
    const std::string history = history_file();
    using_history();
    stifle_history(kHistoryLines);
    if (!history.empty())
        read_history(history.c_str());

    out.text("loopsim shell: 'help' lists the commands, 'quit' or Ctrl-D ends.\n");
    LineResult result = LineResult::Done;
    int n = 0;
    for (;;) {
        out.flush();
        const std::string prompt = "loopsim " + time_text(session.now()) + "> ";
        std::unique_ptr<char, LineFree> line(readline(prompt.c_str()));
        // A null line is end of input. The newline finishes the prompt's line, and the result
        // stays Done.
        if (!line) {
            out.text("\n");
            break;
        }
        const std::string text(line.get());
        if (text.find_first_not_of(" \t") != std::string::npos) {
            // history_get counts from history_base, which grows once the list is full and old
            // entries drop out: with base 6 and 1000 entries the newest is number 1005. A line
            // equal to the newest is not added again.
            const HIST_ENTRY *last =
                history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
            if (last == nullptr || text != last->line)
                add_history(text.c_str());
        }
        /* Errors are reported by run_line; the shell goes on. */
        g_interrupt.store(false);
        // Set only after the flag is cleared: in the other order a Ctrl-C landing between the two
        // stores would be lost.
        g_running.store(true);
        const LineResult r = run_line(session, out, text, Location{"<shell>", ++n});
        g_running.store(false);
        if (r == LineResult::Quit || r == LineResult::Fatal) {
            result = r;
            break;
        }
    }
    if (!history.empty())
        write_history(history.c_str());
    sigaction(SIGINT, &previous, nullptr);
    return result;
}

} // namespace loopsim
