/* shell.hpp - the interactive shell: GNU readline for line editing, history
 * kept across sessions (in $LOOPSIM_HISTORY, else ~/.loopsim_history) and
 * completion of command names and control-file paths. An error is reported
 * and the shell goes on; Ctrl-C drops the line being typed. */
#pragma once

#include "script.hpp"

namespace loopsim {

/* Reads commands until quit or end of input. */
LineResult run_shell(Session &session, Output &out);

} // namespace loopsim
