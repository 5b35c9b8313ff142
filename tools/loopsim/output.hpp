/* output.hpp - where loopsim's text goes. Timeline lines and narration go to
 * standard output unless --quiet; what cat, status and dmesg print always
 * goes there; errors and failed checks go to standard error, after standard
 * output is flushed so the two interleave in order on one terminal or pipe. */
#pragma once

#include "duration.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace loopsim {

/* The text without its one final newline, if it has one. */
std::string without_newline(std::string s);

class Output {
  public:
    Output(std::FILE *out, std::FILE *err, bool quiet) : out_(out), err_(err), quiet_(quiet) {}

    bool quiet() const { return quiet_; }
    /* "[  12.34s] text" */
    void event(Tick when, std::string_view text);
    /* A line of narration (say). */
    void narrate(std::string_view text);
    /* Text printed as it is (cat, status, dmesg). */
    void text(std::string_view text);
    /* A line on standard error. */
    void error(std::string_view text);
    void flush();

    static std::string stamp(Tick when);

  private:
    std::FILE *out_;
    std::FILE *err_;
    bool quiet_;
};

} // namespace loopsim
