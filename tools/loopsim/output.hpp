/* output.hpp - where loopsim's text goes. Timeline lines and narration go to
 * standard output unless --quiet; what cat, status and dmesg print always
 * goes there; errors and failed checks go to standard error, after standard
 * output is flushed so the two interleave in order on one terminal or pipe.
 *
 * Timeline stamps are right-aligned in a column that starts eight wide
 * ("[  12.34s]") and widens when a longer time comes ("[00:05:10.00]",
 * "[1d 02:13:07.50]"); it never narrows, so lines stay aligned.
 *
 * A progress line (a long run) is shown only when standard error is a
 * terminal, overwritten in place and wiped before any other text.
 *
 * Every write is checked: after the first failed one failed() is true and
 * the session stops at its next safe point. */
#pragma once

#include "duration.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <string_view>

namespace loopsim {

/* The text without its one final newline, if it has one. */
std::string without_newline(std::string s);

/* What kind of timeline line it is, for --json ("kind" and "port"). */
struct Tag {
    Tag(const char *k = "note", int p = 0, nlohmann::ordered_json f = {})
        : kind(k), port(p), fields(std::move(f)) {}
    const char *kind;
    int port;                      /* the LAN port it is about, 0 for none */
    nlohmann::ordered_json fields; /* more of it, by kind (docs/loopsim.md); null: none */
};

class Output {
  public:
    Output(std::FILE *out, std::FILE *err, bool quiet);

    bool quiet() const { return quiet_; }
    /* "[  12.34s] text", or with --json one object a line:
     * {"t":12.34,"ticks":1234,"time":"12.34s","kind":"port_shut","port":3,"text":"..."} */
    void event(Tick when, std::string_view text, Tag tag = {});
    /* --json: every line an object (events, narration, output, summary). */
    void set_json(bool on) { json_ = on; }
    bool json() const { return json_; }
    /* One JSON object as a line (json mode only). */
    void json_line(const nlohmann::ordered_json &object);
    /* A line of narration (say). */
    void narrate(std::string_view text);
    /* Text printed as it is (cat, status, dmesg). */
    void text(std::string_view text);
    /* A line on standard error. */
    void error(std::string_view text);
    void flush();

    bool progress_on() const { return progress_tty_; }
    void progress(std::string_view text);
    void end_progress();

    /* A write to standard output failed; what the system said. */
    bool failed() const { return failed_; }
    const std::string &failure() const { return failure_; }

    std::string stamp(Tick when);

  private:
    void put(std::FILE *f, std::string_view text);

    std::FILE *out_;
    std::FILE *err_;
    bool quiet_;
    bool progress_tty_;
    bool progress_shown_ = false;
    std::size_t stamp_width_ = 8;
    bool json_ = false;
    bool failed_ = false;
    std::string failure_;
};

} // namespace loopsim
