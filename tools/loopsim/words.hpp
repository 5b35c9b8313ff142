/* words.hpp - splits one script line into words the way a POSIX shell does:
 * blanks separate words, '...' is literal, "..." keeps \" \\ \$ \` escapes,
 * $'...' takes C escapes (\n, \t, \xHH ...), a backslash outside quotes
 * escapes the next character, and an unquoted '#' at the start of a word
 * begins a comment. An unquoted '>' is a redirection word of its own, even
 * when written against its neighbours (echo 1>/proc/x). */
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace loopsim {

/* A mistake in a command line: the message says what was wrong. */
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/* loopsim cannot go on (a hard limit was reached, a write failed): the
 * message says why; the exit status is 3. */
class FatalError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Word {
    std::string text;
    bool redirect = false; /* an unquoted '>' */
    bool operator==(const Word &) const = default;
};

/* Throws UsageError for an unterminated quote, a bad escape, or shell syntax
 * that has no meaning here (pipes, ';', '<', '>>', '&'). */
std::vector<Word> split_words(std::string_view line);

/* The words joined by single blanks, as echo prints its arguments. */
std::string join_words(const std::vector<Word> &words, std::size_t first);

/* A text written back as one shell word that split_words reads as `text`. */
std::string shell_quote(std::string_view text);

} // namespace loopsim
