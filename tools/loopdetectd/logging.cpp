/* logging.cpp - journal, standard error with time stamps, syslog. */
#include "logging.hpp"

#include <systemd/sd-journal.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

namespace loopdetectd {
namespace {

using linux_backend::LogLevel;

int priority(LogLevel level) {
    switch (level) {
    case LogLevel::Error:
        return LOG_ERR;
    case LogLevel::Notice:
        return LOG_NOTICE;
    case LogLevel::Info:
        return LOG_INFO;
    case LogLevel::Debug:
        return LOG_DEBUG;
    }
    return LOG_INFO;
}

double now_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void to_stderr(LogLevel level, std::string_view line) {
    std::string out = local_time_text(now_seconds()) + " loopdetectd: ";
    if (level == LogLevel::Error)
        out += "error: ";
    out.append(line);
    out += '\n';
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
}

/* One entry; false when the journal could not take it. */
bool to_journal(LogLevel level, std::string_view line, const LogFields &fields) {
    std::vector<std::string> items;
    items.reserve(fields.size() + 3);
    items.push_back("MESSAGE=" + std::string(line));
    items.push_back("PRIORITY=" + std::to_string(priority(level)));
    items.push_back("SYSLOG_IDENTIFIER=loopdetectd");
    for (const auto &[name, value] : fields)
        items.push_back(name + "=" + value);
    std::vector<iovec> iov(items.size());
    for (std::size_t i = 0; i < items.size(); i++)
        iov[i] = {items[i].data(), items[i].size()};
    return ::sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) == 0;
}

} // namespace

bool stderr_is_journal() {
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2)
        return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0)
        return false;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string syslog_socket_warning() {
    struct stat st {};
    if (::stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode))
        return {};
    return "warning: no syslog socket at /dev/log: once detached, the log is lost "
           "(run a syslog daemon, or use --foreground or the systemd unit)";
}

std::string local_time_text(double unix_seconds) {
    const double whole = std::floor(unix_seconds);
    const time_t t = static_cast<time_t>(whole);
    int ms = static_cast<int>((unix_seconds - whole) * 1000);
    ms = ms > 999 ? 999 : ms;
    tm local{};
    ::localtime_r(&t, &local);
    char buf[40];
    const std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(buf + n, sizeof(buf) - n, ".%03d", ms);
    return buf;
}

Logger::Logger(bool verbose)
    : verbose_(verbose), target_(stderr_is_journal() ? LogTarget::Journal : LogTarget::Stderr) {}

void Logger::use_syslog() {
    if (target_ == LogTarget::Journal)
        return;
    ::openlog("loopdetectd", LOG_PID, LOG_DAEMON);
    target_ = LogTarget::Syslog;
}

void Logger::log(LogLevel level, std::string_view line, const LogFields &fields) const {
    if (level == LogLevel::Debug && !verbose_)
        return;
    switch (target_) {
    case LogTarget::Journal:
        if (to_journal(level, line, fields))
            return;
        break; /* the journal is gone: standard error still reaches someone */
    case LogTarget::Syslog:
        ::syslog(priority(level), "%.*s", static_cast<int>(line.size()), line.data());
        return;
    case LogTarget::Stderr:
        break;
    }
    to_stderr(level, line);
}

} // namespace loopdetectd
