/* words.cpp - shell-style word splitting of script lines. */
#include "words.hpp"
#include "host_kernel/hex.hpp"

#include <cctype>

namespace loopsim {
namespace {

// Turns one script line into words, and goes the other way by joining words or quoting a text. A
// Splitter walks the line with a single cursor, i_, shared by its methods: run() skips blanks and
// picks out comments and redirections, and word() collects the rest, handing each quoted stretch
// to a helper. Each helper starts with the cursor on the opening quote, appends to the word being
// built and leaves the cursor just past the closing quote. Syntax errors leave as UsageError, so
// the caller gets no partial list.
constexpr int hex_value(char c) {
    return host_kernel::hex_digit(c);
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Good for one run() only, which moves the word list out. It holds a view of the line, so the text
// must outlive it.
class Splitter {
  public:
    explicit Splitter(std::string_view line) : s_(line) {}

    std::vector<Word> run() {
        while (skip_blanks()) {
            // Tested only where a word starts, so a#b stays one word.
            if (s_[i_] == '#')
                break; /* comment to the end of the line */
            if (s_[i_] == '>') {
                if (i_ + 1 < s_.size() && s_[i_ + 1] == '>')
                    throw UsageError("'>>' is not supported: a control file is written with '>'");
                ++i_;
                // The flag tells this word from a quoted '>', which has the same text but redirect
                // false.
                words_.push_back(Word{">", true});
                continue;
            }
            // An empty pair of quotes still yields a word, with empty text.
            words_.push_back(Word{word(), false});
        }
        return std::move(words_);
    }

  private:
    bool skip_blanks() {
        while (i_ < s_.size() && blank(s_[i_]))
            ++i_;
        return i_ < s_.size();
    }

    /* One word, up to the next unquoted blank or '>'. */
    std::string word() {
        // Quoted and bare pieces that touch build up the same word: a'b c'd gives "ab cd".
        std::string w;
        while (i_ < s_.size() && !blank(s_[i_])) {
            const char c = s_[i_];
            // The '>' is left unread for run(), so echo 1>x gives echo, 1, the redirection and x.
            if (c == '>')
                break;
            if (c == '|' || c == ';' || c == '&' || c == '<' || c == '`')
                throw UsageError(std::string("'") + c +
                                 "' has no meaning here: write one command a line");
            if (c == '\'') {
                single_quoted(w);
            } else if (c == '"') {
                double_quoted(w);
            } else if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
                // Steps over the '$' to put the cursor on the quote. A '$' not followed by a
                // single quote is an ordinary character.
                ++i_;
                ansi_c_quoted(w);
            } else if (c == '\\') {
                if (i_ + 1 >= s_.size())
                    throw UsageError("a backslash at the end of the line escapes nothing");
                w += s_[i_ + 1];
                i_ += 2;
            } else {
                w += c;
                ++i_;
            }
        }
        return w;
    }

    void single_quoted(std::string &w) {
        const std::size_t close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos)
            throw UsageError("unterminated quote: a ' opened at column " + std::to_string(i_ + 1) +
                             " is never closed");
        // With 'ab' at index 0, close is 3: two characters are taken from index 1 and the cursor
        // moves to 4.
        w.append(s_.substr(i_ + 1, close - i_ - 1));
        i_ = close + 1;
    }

    void double_quoted(std::string &w) {
        const std::size_t open = i_++;
        while (i_ < s_.size() && s_[i_] != '"') {
            // Before any other character the backslash is kept, so "\n" yields a backslash and an
            // n, not a newline.
            if (s_[i_] == '\\' && i_ + 1 < s_.size() &&
                std::string_view("\"\\$`").find(s_[i_ + 1]) != std::string_view::npos) {
                w += s_[i_ + 1];
                i_ += 2;
            } else {
                w += s_[i_++];
            }
        }
        if (i_ >= s_.size())
            throw UsageError("unterminated quote: a \" opened at column " +
                             std::to_string(open + 1) + " is never closed");
        ++i_;
    }

    /* $'...': i_ is on the opening quote. */
    void ansi_c_quoted(std::string &w) {
        // Points at the '$', so the column in the error message is that of the whole $' opening.
        const std::size_t open = i_ - 1;
        ++i_;
        while (i_ < s_.size() && s_[i_] != '\'') {
            if (s_[i_] != '\\') {
                w += s_[i_++];
                continue;
            }
            if (i_ + 1 >= s_.size())
                break;
            const char e = s_[i_ + 1];
            i_ += 2;
            switch (e) {
            case 'n':
                w += '\n';
                break;
            case 't':
                w += '\t';
                break;
            case 'r':
                w += '\r';
                break;
            case 'a':
                w += '\a';
                break;
            case 'b':
                w += '\b';
                break;
            case 'e':
                w += '\x1b';
                break;
            case 'f':
                w += '\f';
                break;
            case 'v':
                w += '\v';
                break;
            case '\\':
                w += '\\';
                break;
            case '\'':
                w += '\'';
                break;
            case '"':
                w += '"';
                break;
            case 'x': {
                int v = 0, digits = 0;
                // Stops after two digits, so \x414 is the byte 0x41 followed by the character 4.
                while (digits < 2 && i_ < s_.size() && hex_value(s_[i_]) >= 0) {
                    v = v * 16 + hex_value(s_[i_++]);
                    ++digits;
                }
                if (digits == 0)
                    throw UsageError("\\x in $'...' needs one or two hex digits");
                w += static_cast<char>(v);
                break;
            }
            default:
                // Up to three octal digits, counting the one already read: \101 is 1*64 + 0*8 + 1
                // = 65, 'A'. Three digits can reach 511, so the mask keeps the low eight bits.
                if (e >= '0' && e <= '7') {
                    int v = e - '0', digits = 1;
                    while (digits < 3 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7') {
                        v = v * 8 + (s_[i_++] - '0');
                        ++digits;
                    }
                    w += static_cast<char>(v & 0xFF);
                } else {
                    // An unknown escape keeps its backslash: \q stays two characters.
                    w += '\\';
                    w += e;
                }
            }
        }
        if (i_ >= s_.size())
            throw UsageError("unterminated quote: a $' opened at column " +
                             std::to_string(open + 1) + " is never closed");
        ++i_;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::vector<Word> words_;
};

} // namespace

std::vector<Word> split_words(std::string_view line) {
    return Splitter(line).run();
}

// Quoting is not restored, so the result may split differently if read again. A first at or past
// the end gives an empty string.
std::string join_words(const std::vector<Word> &words, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < words.size(); ++i) {
        if (i > first)
            out += ' ';
        out += words[i].text;
    }
    return out;
}

// Picks the simplest form that reads back unchanged: bare, then '...', then $'...' when there is a
// control character or a single quote. Empty text is not plain, so it becomes '' rather than
// vanishing.
std::string shell_quote(std::string_view text) {
    bool plain = !text.empty();
    bool control = false;
    for (const char c : text) {
        // A plain char may be negative for bytes above 0x7F, which would pass the < 0x20 test and
        // is not a valid argument for isalnum.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            control = true;
        if (!(std::isalnum(u) || std::string_view("/._-:=,+@%").find(c) != std::string_view::npos))
            plain = false;
    }
    if (plain)
        return std::string(text);
    if (!control && text.find('\'') == std::string_view::npos)
        return "'" + std::string(text) + "'";
    std::string out = "$'";
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\'':
            out += "\\'";
            break;
        default:
            if (u < 0x20 || u == 0x7F) {
                // Always two digits, so a hex digit that follows in the text is not absorbed: byte
                // 0x01 and then '2' becomes \x012, which reads back as the same two characters.
                out += "\\x";
                out += kHex[u >> 4];
                out += kHex[u & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out + "'";
}

} // namespace loopsim
