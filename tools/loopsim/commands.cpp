/* commands.cpp - the command reference. */
#include "commands.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace loopsim {
namespace {

// One table holds each command's name, syntax and summary, and the functions below all read it
// through command_help(). find_command() wants the exact name, suggest_command() ranks the names
// by edit distance, and command_reference() prints the entries in table order. Order therefore
// matters twice: for the printed list and for which name wins a tie. The array size has to follow
// the entries: one too many does not compile, while one too few leaves an entry with empty texts.
constexpr std::array<CommandHelp, 24> kCommands = {{
    {"gateway",
     "gateway [ports=N] [layout=default|eight] [profile=standard|single|tagged] [operator=yes|no] "
     "[reverse=yes|no] [mac=XX:XX:XX:XX:XX:XX] [flash=spi|nand|none] [hops=N]",
     "configure the gateway (4 ports, default layout, standard profile, standard edition, "
     "station MAC 02:4c:44:00:00:01 in serial flash); only while the module is not loaded"},
    {"load", "load", "load the module: it starts probing one second later"},
    {"unload", "unload", "unload the module: shut ports are reopened, control files removed"},
    {"cable", "cable A B", "a cable between A and B (each a LAN port or a hub name)"},
    {"uncable", "uncable A B", "unplug the cable between A and B"},
    {"loopback", "loopback P", "a device on port (or hub) P that sends every frame back"},
    {"unloopback", "unloopback P", "unplug the looped device on P"},
    {"hub", "hub NAME P...", "an unmanaged switch NAME with a cable to each P (port or hub)"},
    {"unhub", "unhub NAME", "unplug hub NAME and everything plugged into it"},
    {"host",
     "host P [mac=XX:XX:XX:XX:XX:XX] [every=DURATION] [probe=yes|no] [for=PORT] [ethertype=0xHHHH]",
     "a host on P sending a broadcast every DURATION (1s), or with probe=yes another station's "
     "probes for port PORT (1)"},
    {"unhost", "unhost P", "unplug the host on P"},
    {"run", "run DURATION | run until shut|open P [within DURATION]",
     "let simulated time pass (units ms, s, m, h, d, ticks; 1m30s); until: stop as soon as the "
     "module has shut (opened) port P, at most DURATION (1h); not reaching it fails the script"},
    {"cat", "cat PATH", "print a control file, e.g. cat /proc/kelvra/loop_detect"},
    {"echo", "echo [-n] TEXT... > PATH",
     "write TEXT and a newline to a control file, as a shell does"},
    {"expect", "expect PATH TEXT... | expect phy P on|off | expect dmesg TEXT...",
     "check a control file's text (without its final newline), a PHY's power or a kernel log line; "
     "a mismatch is reported and the script exits 1 at its end"},
    {"status", "status", "per port: link, PHY power, shut or open, loop type, frames in and out"},
    {"dmesg", "dmesg", "the kernel log since the module was loaded"},
    {"capture", "capture FILE | capture off",
     "write every frame on every wire from now on to a pcap file (port and direction per frame)"},
    {"say", "say TEXT", "print the rest of the line as a line of narration"},
    {"verbose", "verbose on|off", "every frame and switch request in the timeline, or not"},
    {"help", "help [COMMAND]", "this list, or one command"},
    {"quit", "quit", "stop here"},
    {"exit", "exit", "the same as quit"},
    {"#", "# TEXT", "a comment (also after a command)"},
}};

// Levenshtein distance: the fewest insertions, deletions and substitutions that turn a into b.
// Only two rows of the table are kept, prev for the first i-1 characters of a and cur for the
// first i. "lod" against "load" gives 1, for the missing letter.
std::size_t distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    // From an empty prefix of a, reaching j characters of b takes j insertions. With an empty a
    // the main loop never runs and this row already holds the answer, b.size().
    for (std::size_t j = 0; j <= b.size(); ++j)
        prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        // The three candidates are deleting a[i-1], inserting b[j-1], and pairing the two, which
        // costs nothing when they are equal.
        for (std::size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
        // The finished row becomes prev for the next round, which is why the result is read from
        // prev and not from cur.
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

} // namespace

std::span<const CommandHelp> command_help() {
    return kCommands;
}

// Case counts, so "Load" finds nothing here, though suggest_command() would offer "load" at
// distance 1. The pointer refers to the static table and stays valid for the whole run.
const CommandHelp *find_command(std::string_view name) {
    for (const CommandHelp &c : command_help())
        if (c.name == name)
            return &c;
    return nullptr;
}

std::optional<std::string_view> suggest_command(std::string_view name) {
    std::optional<std::string_view> best;
    // Starting at 3 with a strict comparison means that at most two edits count as close. On a tie
    // the earlier entry stays: "unho" is two edits from both "unhub" and "unhost", and "unhub" is
    // returned.
    std::size_t best_d = 3;
    for (const CommandHelp &c : command_help()) {
        // Every one-character word is a single substitution away from "#", so without this skip
        // stray letters would be answered with the comment sign.
        if (c.name == "#")
            continue;
        const std::size_t d = distance(name, c.name);
        if (d < best_d) {
            best_d = d;
            best = c.name;
        }
    }
    return best;
}

std::string command_reference() {
    std::string out;
    for (const CommandHelp &c : command_help()) {
        // Left out because it does the same as "quit"; find_command() and suggest_command() still
        // know it.
        if (c.name == "exit")
            continue;
        out += "  " + std::string(c.usage) + "\n      " + std::string(c.summary) + "\n";
    }
    return out;
}

} // namespace loopsim
