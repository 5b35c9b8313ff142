/* service.hpp - loopdetectd as a service: the configuration file's
 * parameters applied at start and on SIGHUP, the service manager told when
 * it is ready and stopping (sd_notify), journal fields on the power-change
 * lines, the status file beside the shut-port record, and the metrics.
 *
 * Everything runs on the event loop's thread. */
#pragma once

#include "control_fs.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "options.hpp"
#include "status.hpp"

#include "linux_backend/event_loop.hpp"
#include "linux_backend/gateway.hpp"

#include <memory>
#include <optional>
#include <string>

namespace loopdetectd {

class Service {
  public:
    Service(const Options &opt, Logger &logger);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    /* The log sink for the gateway and the daemon. */
    linux_backend::LogSink sink();

    /* Follows the parameter writes through the control files. */
    void watch_control_files(ControlFs::Handlers &handlers);

    /* Once the module is loaded and its control files mounted: applies the
     * file's parameters in order, starts the metrics. Empty, or the one line
     * that stops the start (a parameter refused, with the file's line). */
    std::string start(linux_backend::Gateway &gw, linux_backend::EventLoop &loop);

    /* The daemon serves: READY=1 and the status line to the service manager. */
    void ready();
    /* SIGHUP: the file read again, changed parameters applied. */
    void reload();
    /* STOPPING=1 to the service manager. */
    void stopping();

  private:
    void power_changed(const linux_backend::PowerChange &change);
    void tick();
    void publish();
    void read_recovery_period();
    int write_parameter(std::string_view text);
    DaemonFacts facts() const;

    Options opt_;
    Logger &logger_;
    linux_backend::Gateway *gw_ = nullptr;
    StatusBoard board_;
    std::unique_ptr<MetricsExport> metrics_;
    std::string status_file_;
    std::string metrics_error_, status_error_; /* the last one logged, said once */
    int tick_fd_ = -1;
    double started_ = 0;
    unsigned recovery_period_ = 300;
    bool changed_ = false; /* a power change not yet published */
    /* Fields for the log line that follows a power change. */
    std::string pending_line_;
    LogFields pending_fields_;
};

/* Seconds since the epoch, CLOCK_REALTIME. */
double unix_now();

} // namespace loopdetectd
