/* script.cpp - running script lines and reporting where they failed. */
#include "script.hpp"

#include <exception>

namespace loopsim {

// Runs script lines one at a time through Session::execute() and turns exceptions into results. A
// UsageError becomes Error and a FatalError becomes Fatal, both printed with their location; other
// exceptions pass on to the caller. The two loops stop at the first result that is not Done. A
// failed check is no exception: it is counted in the session and shows only in exit_status().
LineResult run_line(Session &session, Output &out, std::string_view line, const Location &where) {
    try {
        session.execute(line, where);
    } catch (const UsageError &e) {
        out.error(where.text() + ": " + e.what());
        return LineResult::Error;
    } catch (const FatalError &e) {
        out.error(where.text() + ": " + e.what());
        return LineResult::Fatal;
    }
    return session.quit_requested() ? LineResult::Quit : LineResult::Done;
}

// Every line read is counted, blank ones and comments too, so the number in a message matches the
// file.
LineResult run_stream(Session &session, Output &out, std::istream &in, const std::string &source) {
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        const LineResult r = run_line(session, out, line, Location{source, ++n});
        if (r != LineResult::Done)
            return r;
    }
    return LineResult::Done;
}

LineResult run_lines(Session &session, Output &out, const std::vector<std::string> &lines,
                     const std::string &source) {
    int n = 0;
    for (const std::string &line : lines) {
        const LineResult r = run_line(session, out, line, Location{source, ++n});
        if (r != LineResult::Done)
            return r;
    }
    return LineResult::Done;
}

// A fatal result outranks an error, and both outrank failed checks. Quit counts as a normal end,
// so it gives 1 if a check failed before it and 0 otherwise.
int exit_status(const Session &session, LineResult result) {
    if (result == LineResult::Fatal)
        return kExitInternal;
    if (result == LineResult::Error)
        return kExitError;
    return session.failures() > 0 ? kExitCheckFailed : kExitOk;
}

} // namespace loopsim
