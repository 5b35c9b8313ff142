/* logging.hpp - where loopdetectd's log lines go:
 *  - under systemd (standard error is the journal's stream): structured
 *    journal entries, the message plus fields such as LOOPDETECT_PORT;
 *  - otherwise, until the daemon detaches and with --foreground: standard
 *    error, each line with its local time to the millisecond;
 *  - detached: syslog, facility daemon. */
#pragma once

#include "linux_backend/log.hpp"

#include <string>
#include <utility>
#include <vector>

namespace loopdetectd {

/* Journal fields of one entry: NAME (upper case, digits, '_') and value. */
using LogFields = std::vector<std::pair<std::string, std::string>>;

enum class LogTarget { Stderr, Journal, Syslog };

class Logger {
  public:
    explicit Logger(bool verbose);

    /* The journal when standard error is connected to it, else standard
     * error; set at start. */
    LogTarget target() const { return target_; }
    /* After detaching: syslog (standard error is /dev/null then). */
    void use_syslog();

    void log(linux_backend::LogLevel level, std::string_view line,
             const LogFields &fields = {}) const;

  private:
    bool verbose_;
    LogTarget target_;
};

/* True when standard error is the stream systemd set up to the journal
 * ($JOURNAL_STREAM names its device and inode). */
bool stderr_is_journal();

/* Empty when a syslog daemon listens at /dev/log; else the warning a
 * detaching daemon gives before its log goes there. */
std::string syslog_socket_warning();

/* "2026-12-23 16:40:01.123": local time to the millisecond. */
std::string local_time_text(double unix_seconds);

} // namespace loopdetectd
