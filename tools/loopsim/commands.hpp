/* commands.hpp - the script commands: their syntax and one line on each, for
 * help, --help and the suggestions after a misspelt command. */
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace loopsim {

struct CommandHelp {
    std::string_view name;
    std::string_view usage;
    std::string_view summary;
};

std::span<const CommandHelp> command_help();
const CommandHelp *find_command(std::string_view name);
/* The known command closest to a misspelt one, if any is close. */
std::optional<std::string_view> suggest_command(std::string_view name);
/* The whole command reference, one command per entry. */
std::string command_reference();

} // namespace loopsim
