/* output.cpp - timeline stamps, the two output streams and the progress line. */
#include "output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace loopsim {

// Formats what loopsim prints, as plain lines or as one JSON object a line, and keeps standard
// output, standard error and the progress line in order. Ordinary text goes through put(), which
// wipes a visible progress line first and remembers the first failed write to standard output.
// Quiet mode drops events and narration but lets text() and error() through. Errors are plain text
// even in JSON mode.
std::string without_newline(std::string s) {
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

Output::Output(std::FILE *out, std::FILE *err, bool quiet)
    : out_(out), err_(err), quiet_(quiet), progress_tty_(isatty(fileno(err)) == 1) {}

// Widens the column as a side effect, so each call can shift the lines after it. After
// "00:05:10.00" (11 characters) a later "12.34s" gets five spaces in front instead of two.
std::string Output::stamp(Tick when) {
    const std::string t = time_text(when);
    stamp_width_ = std::max(stamp_width_, t.size());
    return "[" + std::string(stamp_width_ - t.size(), ' ') + t + "]";
}

// Only standard output counts for failed(), and only its first failure is kept. errno is copied at
// once, before another call can change it.
void Output::put(std::FILE *f, std::string_view text) {
    end_progress();
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() && f == out_ && !failed_) {
        failed_ = true;
        failure_ = std::strerror(errno);
    }
}

// An indent of -1 keeps the object on one line, and newlines inside strings are escaped. With the
// default handler dump() would throw on invalid UTF-8; replace puts U+FFFD there instead.
void Output::json_line(const nlohmann::ordered_json &object) {
    /* Text from outside (say lines, control-file text) may not be UTF-8. */
    put(out_, object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

void Output::event(Tick when, std::string_view text, Tag tag) {
    if (quiet_)
        return;
    if (json_) {
        nlohmann::ordered_json j = {{"kind", tag.kind},
                                    {"t", static_cast<double>(when) / kTicksPerSecond},
                                    {"ticks", when},
                                    {"time", time_text(when)}};
        if (tag.port != 0)
            j["port"] = tag.port;
        // Fields is null unless the caller gave some, and then nothing is added. The text is set
        // after them, so a field named "text" cannot replace it.
        if (tag.fields.is_object())
            for (const auto &[key, value] : tag.fields.items())
                j[key] = value;
        j["text"] = std::string(text);
        json_line(j);
        return;
    }
    put(out_, stamp(when) + " " + std::string(text) + "\n");
}

void Output::narrate(std::string_view text) {
    if (quiet_)
        return;
    if (json_) {
        json_line({{"kind", "say"}, {"text", std::string(text)}});
        return;
    }
    put(out_, "== " + std::string(text) + "\n");
}

void Output::text(std::string_view text) {
    if (json_) {
        json_line({{"kind", "output"}, {"text", std::string(text)}});
        return;
    }
    put(out_, text);
}

void Output::error(std::string_view text) {
    flush();
    put(err_, std::string(text) + "\n");
    std::fflush(err_);
}

// stdio buffers small writes, so a full disk often shows up here and not in put().
void Output::flush() {
    if (std::fflush(out_) != 0 && !failed_) {
        failed_ = true;
        failure_ = std::strerror(errno);
    }
}

// Flushes standard output first so that earlier lines appear above the progress line. It writes to
// err_ directly because put() would count the line as something to wipe. "\r\x1b[K" returns to the
// first column and clears the line, and no newline follows.
void Output::progress(std::string_view text) {
    if (!progress_tty_)
        return;
    flush();
    const std::string line = "\r\x1b[K" + std::string(text);
    std::fwrite(line.data(), 1, line.size(), err_);
    std::fflush(err_);
    progress_shown_ = true;
}

// Does nothing when no progress line is showing, so it can be called at any time and more than
// once.
void Output::end_progress() {
    if (!progress_shown_)
        return;
    progress_shown_ = false;
    std::fputs("\r\x1b[K", err_);
    std::fflush(err_);
}

} // namespace loopsim
