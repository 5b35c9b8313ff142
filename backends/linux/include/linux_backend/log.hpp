/* log.hpp - where the Linux backend reports what a person needs to know:
 * ports shut and reopened, failed requests, the module's kernel log. The
 * daemon points the sink at standard error or syslog. */
#pragma once

#include <functional>
#include <string_view>

namespace linux_backend {

enum class LogLevel {
    Error,  /* a request failed, something was not done */
    Notice, /* a port was shut or reopened, start and stop */
    Info,   /* the module's own kernel log lines */
    Debug,  /* every returning probe, every switch request (-v) */
};

using LogSink = std::function<void(LogLevel, std::string_view line)>;

} // namespace linux_backend
