/* system.hpp - what the daemon asks of the system around the gateway: the
 * privileges it needs, the network namespace it joins, its control
 * directory, detaching from the terminal. Each returns empty or one line
 * saying what went wrong. */
#pragma once

#include "linux_backend/log.hpp"

#include <string>

namespace loopdetectd {

/* CAP_NET_RAW and CAP_NET_ADMIN, and CAP_SYS_ADMIN to join a namespace. */
std::string check_privileges(bool joins_netns);

std::string join_netns(const std::string &name);

/* Makes dir ready for the mount: creates it if missing (created = true),
 * lifts the dead mount of an instance that was killed, refuses a directory
 * that already carries a live instance's control files. */
std::string prepare_control_dir(const std::string &dir, bool &created,
                                const linux_backend::LogSink &log);

/* Forks; the parent waits and exits with 0 once the child calls ready(), or
 * with the child's exit status if it ends first. Returns in the child. */
void detach_from_terminal();
/* Tells the waiting parent that start-up is complete; stdio goes to /dev/null. */
void ready();

} // namespace loopdetectd
