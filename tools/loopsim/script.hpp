/* script.hpp - running commands from a script, a stream or a list, and the
 * exit status they lead to. */
#pragma once

#include "session.hpp"

#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace loopsim {

/* Exit statuses of loopsim. */
constexpr int kExitOk = 0;
constexpr int kExitCheckFailed = 1; /* an expect or a run until failed */
constexpr int kExitError = 2;       /* a command that could not run, or a bad argument */
constexpr int kExitInternal = 3;    /* a hard limit, a failed write, an internal failure */

enum class LineResult { Done, Quit, Error, Fatal };

/* Runs one line; an error is reported with its location. */
LineResult run_line(Session &session, Output &out, std::string_view line, const Location &where);

/* Runs every line of `in` until quit or the first error. */
LineResult run_stream(Session &session, Output &out, std::istream &in, const std::string &source);

/* Runs the lines in order, numbered from 1. */
LineResult run_lines(Session &session, Output &out, const std::vector<std::string> &lines,
                     const std::string &source);

/* The exit status after a run that ended so. */
int exit_status(const Session &session, LineResult result);

} // namespace loopsim
