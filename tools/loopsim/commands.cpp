/* commands.cpp - the command table and the help built from it. */
#include "commands.hpp"

#include "session.hpp"

#include <algorithm>
#include <array>

namespace loopsim {
namespace {

using S = Session;

// Keeps the script commands in one static table and answers questions about it: exact lookup, a
// suggestion for a misspelt name, the whole list, and the help for one command. The functions
// below reach the table through commands(), so a new row turns up in lookup, suggestions and help
// with no further code here. Row order is the order of the printed list, and it also decides which
// of two equally close names is suggested. Pairs such as cable and uncable share one handler. The
// rows for say and # have a null handler, so a caller must test the handler before calling through
// it.
const std::array kCommands = std::to_array<Command>({
    {"gateway",
     "gateway [ports=N] [layout=default|eight] [profile=standard|single|tagged] [operator=yes|no] "
     "[reverse=yes|no] [mac=XX:XX:XX:XX:XX:XX] [flash=spi|nand|none] [hops=N] [switch=yes|no]",
     "configure the gateway (4 ports, default layout, standard profile, standard edition, "
     "station MAC 02:4c:44:00:00:01 in serial flash); only while the module is not loaded",
     "ports: 0 to 6 in the default layout; the eight-port layout (layout=eight) has 8. "
     "operator=yes: the operator edition, with the operate_lanport file. reverse=yes: switch "
     "ports in the opposite order to LAN ports. flash=nand: the station MAC is read from NAND "
     "flash; flash=none: there is no NAND reader, so the module reads ff:ff:ff:ff:ff:ff. hops: "
     "the hop budget (8) of a frame flooding through hubs and looped devices. switch=yes: the "
     "gateway's own switch forwards between its LAN ports as an unmanaged switch does (floods "
     "broadcasts and unknown destinations, learns source addresses), so a loop through the "
     "gateway storms until the module shuts a port; the timeline shows the storm's frames per "
     "second. Off by default. Refused while the module is loaded (unload first); the LAN built so "
     "far is plugged into the new gateway.",
     &S::cmd_gateway},
    {"load", "load", "load the module: it starts probing one second later",
     "A fresh kernel and a fresh module; counters start again.", &S::cmd_load},
    {"unload", "unload", "unload the module: shut ports are reopened, control files removed", "",
     &S::cmd_unload},
    {"cable", "cable A B", "a cable between A and B (each a LAN port or a hub name)", "",
     &S::cmd_cable},
    {"uncable", "uncable A B", "unplug the cable between A and B", "", &S::cmd_cable},
    {"loopback", "loopback P", "a device on port (or hub) P that sends every frame back", "",
     &S::cmd_loopback},
    {"unloopback", "unloopback P", "unplug the looped device on P", "", &S::cmd_loopback},
    {"hub", "hub NAME P...", "an unmanaged switch NAME with a cable to each P (port or hub)",
     "The hub floods every frame to its other sockets.", &S::cmd_hub},
    {"unhub", "unhub NAME", "unplug hub NAME and everything plugged into it", "", &S::cmd_unhub},
    {"host",
     "host P [mac=XX:XX:XX:XX:XX:XX] [every=DURATION] [probe=yes|no] [for=PORT] [ethertype=0xHHHH]",
     "a host on P sending a broadcast every DURATION (1s), or with probe=yes another station's "
     "probes for port PORT (1)",
     "Broadcasts are ARP frames. With probe=yes the host sends frames shaped exactly like probes "
     "(markers, EtherType 0xFFFA unless ethertype= says otherwise) from its own MAC. MACs default "
     "to 02:00:00:00:00:10, :11, ... in the order hosts are made.",
     &S::cmd_host},
    {"unhost", "unhost P", "unplug the host on P", "", &S::cmd_unhost},
    {"run", "run DURATION | run until shut|open P [within DURATION]",
     "let simulated time pass (units ms, s, m, h, d, ticks; 1m30s); until: stop as soon as the "
     "module has shut (opened) port P, at most DURATION (1h); not reaching it fails the script",
     "Durations: 10s, 1.5s, 250ms, 2m, 1h, 2d, 1m30s, 300ticks (a tick is 10 ms; the total must "
     "be whole ticks). run until looks at loop_detect_status after each simulated instant, so a "
     "port reopened and shut again within the same instant (the recovery burst finding a loop "
     "that is still there) never counts as open.",
     &S::cmd_run},
    {"cat", "cat PATH", "print a control file, e.g. cat /proc/kelvra/loop_detect",
     "A missing file prints 'cat: PATH: No such file or directory' and the script goes on.",
     &S::cmd_cat},
    {"echo", "echo [-n] TEXT... > PATH",
     "write TEXT and a newline to a control file, as a shell does",
     "One write of TEXT and a newline (none with -n). A rejected write prints 'echo: write "
     "error: ...' and the script goes on. Without '>' echo prints TEXT.",
     &S::cmd_echo},
    {"expect", "expect PATH TEXT... | expect phy P on|off | expect dmesg TEXT...",
     "check a control file's text (without its final newline), a PHY's power or a kernel log line; "
     "a mismatch is reported and the script exits 1 at its end",
     "TEXT is the words joined by single blanks, as echo does: quote to keep double blanks. "
     "expect dmesg: some kernel log line since the module was loaded must equal TEXT.",
     &S::cmd_expect},
    {"status", "status", "per port: link, PHY power, shut or open, loop type, frames in and out",
     "Link: the PHY is up and something live is plugged in. Shut or open and the loop type come "
     "from the control files; frames in and out are counted on the port's wire.",
     &S::cmd_status},
    {"summary", "summary",
     "checks passed and failed so far, and per port its shutdowns, reopenings and downtime",
     "A script prints it at its end too (not with --quiet). Downtime counts from each shutdown "
     "to the reopening, or to now for a port that is still shut.",
     &S::cmd_summary},
    {"dmesg", "dmesg", "the kernel log since the module was loaded", "", &S::cmd_dmesg},
    {"capture", "capture FILE | capture off",
     "write every frame on every wire from now on to a pcapng file for Wireshark or tshark",
     "One interface per gateway port (port1, port2, ...) and one (lan) for wires inside the LAN; "
     "whole Ethernet frames with their VLAN tags; the direction in each packet's flags; the first "
     "probe of each cycle carries a comment. The probe dissector loopdetect.lua (installed beside "
     "loopsim) shows the markers and the port a probe was sent for.",
     &S::cmd_capture},
    {"say", "say TEXT", "print the rest of the line as a line of narration",
     "Printed as '== TEXT', exactly as written; not with --quiet.", nullptr},
    {"verbose", "verbose on|off", "every frame and switch request in the timeline, or not", "",
     &S::cmd_verbose},
    {"help", "help [COMMAND | control-files | FILE]",
     "this list, one command, or what the control files mean (one: help loop_detect)", "",
     &S::cmd_help},
    {"quit", "quit", "stop here", "", &S::cmd_quit},
    {"exit", "exit", "the same as quit", "", &S::cmd_quit},
    {"#", "# TEXT", "a comment (also after a command)", "", nullptr},
});

// Levenshtein distance: the fewest single-character insertions, deletions and replacements that
// turn a into b. Two rows of the usual table are enough: prev for the first i-1 characters of a,
// cur for the first i. Two swapped letters cost 2, so "laod" is 2 away from "load".
std::size_t distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    // Row zero: an empty prefix of a becomes the first j characters of b by j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j)
        prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Dropping all i characters leaves the empty prefix of b; the inner loop reads this cell
        // as cur[j - 1] when j is 1.
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
        // The stale row now in cur needs no clearing: the next pass writes each cell before
        // reading it.
        std::swap(prev, cur);
    }
    // The last swap left the finished row in prev. With an empty a the loop never runs, and row
    // zero already holds b.size().
    return prev[b.size()];
}

/* Words of `text` in lines of at most `width` characters, each after `indent`. */
std::string wrapped(std::string_view text, std::string_view indent, std::size_t width = 76) {
    std::string out, line;
    std::size_t i = 0;
    while (i < text.size()) {
        // For the last word find returns npos, which min cuts to the end of the text; i then lands
        // one past the end and the loop stops.
        const std::size_t end = std::min(text.find(' ', i), text.size());
        const std::string_view word = text.substr(i, end - i);
        // The 1 counts the blank before the word: at width 76 a line of 70 characters takes a word
        // of 5 but not one of 6. A word longer than the width is never split; the test for an
        // empty line gives it a line of its own without an empty one before it.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += std::string(indent) + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(word);
        i = end + 1;
    }
    // The loop writes a line only once the next word overflows it, so the last line is still
    // pending here.
    if (!line.empty())
        out += std::string(indent) + line + "\n";
    return out;
}

} // namespace

// The table is static, so the span, and the pointers and views taken from it, stay valid for the
// whole run.
std::span<const Command> commands() {
    return kCommands;
}

// The match is exact and case-sensitive. Callers must be ready for null, the answer to an unknown
// name.
const Command *find_command(std::string_view name) {
    for (const Command &c : commands())
        if (c.name == name)
            return &c;
    return nullptr;
}

std::optional<std::string_view> suggest_command(std::string_view name) {
    std::optional<std::string_view> best;
    // One more than the largest distance accepted: a name 3 or more edits away gives no
    // suggestion.
    std::size_t best_d = 3;
    for (const Command &c : commands()) {
        // "#" is one character long, so it would be within 2 edits of any input of one or two
        // characters and crowd out real names.
        if (c.name == "#")
            continue;
        const std::size_t d = distance(name, c.name);
        // Strictly less, so on a tie the earlier row stays. For "hos", hub is taken first at
        // distance 2, then host replaces it at 1.
        if (d < best_d) {
            best_d = d;
            best = c.name;
        }
    }
    return best;
}

std::string command_reference() {
    std::string out;
    for (const Command &c : commands()) {
        // exit repeats quit, so the list leaves it out; find_command still finds it.
        if (c.name == "exit")
            continue;
        out += "  " + std::string(c.usage) + "\n      " + std::string(c.summary) + "\n";
    }
    return out;
}

// Only summary and details are wrapped; the usage line comes out whole, however long. With the
// indent of 4, wrapped lines reach at most 80 columns unless a single word is longer.
std::string command_help(const Command &c) {
    std::string out = std::string(c.usage) + "\n" + wrapped(c.summary, "    ");
    if (!c.details.empty())
        out += wrapped(c.details, "    ");
    return out;
}

} // namespace loopsim
