/* shell.hpp - the interactive shell: GNU readline for line editing, history
 * kept across sessions (in $LOOPSIM_HISTORY, else ~/.loopsim_history) and
 * completion of command names and control-file paths. An error is reported
 * and the shell goes on. Ctrl-C drops the line being typed, or stops a
 * running command (a run stops at the current simulated instant). */
#pragma once

#include "script.hpp"

#include <atomic>

namespace loopsim {

/* Set while the shell's command is asked to stop: give it to the Session. */
const std::atomic<bool> *shell_interrupt_flag();

/* Reads commands until quit or end of input. */
LineResult run_shell(Session &session, Output &out);

} // namespace loopsim
