/* arguments.cpp - reading a command's words. */
#include "arguments.hpp"

#include "commands.hpp"

#include "host_kernel/hex.hpp"

#include <algorithm>
#include <cstring>

namespace loopsim {

// Turns the words of a typed command into checked values, throwing UsageError with a message for
// the user when a word does not fit. A command would first check its shape with arg_count(), or
// read its KEY=VALUE words with settings(), and then pass single values to the number, yes/no or
// hex readers. parse_hex() differs in returning nothing instead of throwing, which leaves the
// message to its caller.
std::string in_quotes(std::string_view s) {
    return "'" + std::string(s) + "'";
}

// Signs and blanks are not digits, so "-5" and "+5" fail, as does an empty text.
bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

long parse_number(std::string_view text, std::string_view what, long lo, long hi) {
    // Nine digits at most, 999999999, fit even a 32-bit long, so stol cannot overflow. Leading
    // zeros count towards the nine.
    if (!all_digits(text) || text.size() > 9)
        throw UsageError(std::string(what) + "=" + std::string(text) +
                         ": not a whole number from " + std::to_string(lo) + " to " +
                         std::to_string(hi));
    const long v = std::stol(std::string(text));
    if (v < lo || v > hi)
        throw UsageError(std::string(what) + "=" + std::string(text) + ": must be from " +
                         std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

bool parse_yes_no(std::string_view text, std::string_view what) {
    if (text == "yes" || text == "on")
        return true;
    if (text == "no" || text == "off")
        return false;
    throw UsageError(std::string(what) + "=" + std::string(text) + ": use yes or no");
}

std::map<std::string, std::string> settings(const Words &w, std::size_t first, std::string_view cmd,
                                            std::initializer_list<std::string_view> keys) {
    std::string key_list;
    for (const std::string_view k : keys)
        key_list += (key_list.empty() ? "" : ", ") + std::string(k) + "=";
    std::map<std::string, std::string> out;
    for (std::size_t i = first; i < w.size(); ++i) {
        const std::string &t = w[i].text;
        const std::size_t eq = t.find('=');
        // An "=" in first place would mean an empty key.
        if (w[i].redirect || eq == std::string::npos || eq == 0)
            throw UsageError(std::string(cmd) + ": expected KEY=VALUE, got " + in_quotes(t) + " (" +
                             key_list + ")");
        // Splits at the first "=", so k=a=b gives the value "a=b", and k= gives an empty one.
        const std::string key = t.substr(0, eq);
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            throw UsageError(std::string(cmd) + ": unknown setting " + in_quotes(key) + ": use " +
                             key_list);
        if (out.count(key))
            throw UsageError(std::string(cmd) + ": " + key + "= is given twice");
        out[key] = t.substr(eq + 1);
    }
    return out;
}

void no_redirect(const Words &w) {
    for (const Word &word : w)
        if (word.redirect)
            throw UsageError(w[0].text + ": '>' only goes with echo");
}

void arg_count(const Words &w, std::size_t lo, std::size_t hi) {
    no_redirect(w);
    // The command's own word is not an argument; w must hold at least that word.
    const std::size_t n = w.size() - 1;
    if (n >= lo && n <= hi)
        return;
    // A name not in the command table stands in for its own usage text.
    const Command *h = find_command(w[0].text);
    const std::string usage = h ? std::string(h->usage) : w[0].text;
    if (n < lo)
        throw UsageError(w[0].text + ": missing argument: usage: " + usage);
    throw UsageError(w[0].text + ": too many arguments: usage: " + usage);
}

// Takes the kernel's style of result: -2 gives the text for ENOENT.
std::string errno_text(int negative_errno) {
    return std::strerror(-negative_errno);
}

std::optional<std::uint32_t> parse_hex(std::string_view text, std::size_t digits) {
    // The prefix goes before the length check, so 0x1F passes with digits = 2 and yields 1 * 16 +
    // 15 = 31. A bare "0x" is left empty and refused.
    if (text.starts_with("0x") || text.starts_with("0X"))
        text.remove_prefix(2);
    if (text.empty() || text.size() > digits)
        return std::nullopt;
    // Eight hex digits fill these 32 bits, so digits should not exceed 8.
    std::uint32_t v = 0;
    for (const char c : text) {
        const int d = host_kernel::hex_digit(c);
        if (d < 0)
            return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

} // namespace loopsim
