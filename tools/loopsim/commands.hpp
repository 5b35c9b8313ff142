/* commands.hpp - the one table of script commands: name, usage, a one-line
 * summary, the longer explanation and the Session member that runs it. The
 * dispatcher, `help`, `help COMMAND`, --help and the suggestion after a
 * misspelt command all read it. */
#pragma once

#include "words.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace loopsim {

class Session;
struct Location;

struct Command {
    using Handler = void (Session::*)(const std::vector<Word> &, const Location &);
    std::string_view name;
    std::string_view usage;
    std::string_view summary; /* one line, for the list */
    std::string_view details; /* the rest, for help COMMAND; may be empty */
    Handler handler;          /* null: handled before the words are split (say, #) */
};

std::span<const Command> commands();
const Command *find_command(std::string_view name);
/* The known command closest to a misspelt one, if any is close. */
std::optional<std::string_view> suggest_command(std::string_view name);
/* The whole command list, two lines a command (usage, summary). */
std::string command_reference();
/* One command: usage, summary and details, wrapped. */
std::string command_help(const Command &c);

} // namespace loopsim
