/* arguments.hpp - reading a command's words: counts, KEY=VALUE settings,
 * numbers, yes/no and hex values, each with the message a user sees when a
 * word is wrong (thrown as UsageError). */
#pragma once

#include "words.hpp"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loopsim {

using Words = std::vector<Word>;

std::string in_quotes(std::string_view s); /* 'text' */
bool all_digits(std::string_view s);
/* what=text as a whole number from lo to hi. */
long parse_number(std::string_view text, std::string_view what, long lo, long hi);
/* what=text as a hex number (0x optional) of at most `digits` digits; nothing
 * if it is not one. */
std::optional<std::uint32_t> parse_hex(std::string_view text, std::size_t digits);
bool parse_yes_no(std::string_view text, std::string_view what);
/* KEY=VALUE settings from word `first` on; keys must be among `keys`. */
std::map<std::string, std::string> settings(const Words &w, std::size_t first, std::string_view cmd,
                                            std::initializer_list<std::string_view> keys);
/* No '>' among the words (it only goes with echo). */
void no_redirect(const Words &w);
/* From lo to hi arguments after the command name, else its usage. */
void arg_count(const Words &w, std::size_t lo, std::size_t hi);
std::string errno_text(int negative_errno);

} // namespace loopsim
