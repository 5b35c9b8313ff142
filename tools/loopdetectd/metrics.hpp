/* metrics.hpp - the ports' status as Prometheus metrics, with the
 * prometheus-cpp client library: its data model and text format, and its
 * HTTP exposer for --metrics-listen; a textfile for node-exporter with
 * --metrics-file, replaced whole (written beside it, then renamed) so a
 * collector never reads half of it.
 *
 * The event loop's thread builds a snapshot after every change and once a
 * second; the exposer's threads only ever copy the latest snapshot, so they
 * never touch the gateway. */
#pragma once

#include "status.hpp"

#include <prometheus/metric_family.h>

#include <memory>
#include <string>
#include <vector>

namespace prometheus {
class Exposer;
}

namespace loopdetectd {

/* The metric families for this status. */
std::vector<prometheus::MetricFamily>
build_metrics(const std::string &version, const std::vector<PortStatus> &ports, double started);

/* The families in the text exposition format. */
std::string metrics_text(const std::vector<prometheus::MetricFamily> &families);

class MetricsExport {
  public:
    /* Starts serving at `listen` (ADDR:PORT; empty: no endpoint) and writing
     * `file` (empty: none). Null, with `error` set, when the address cannot
     * be bound or the file's directory cannot be written. */
    static std::unique_ptr<MetricsExport> start(const std::string &listen, const std::string &file,
                                                std::string &error);
    ~MetricsExport();

    /* A new snapshot; the file is rewritten. Empty, or why the file could
     * not be written. */
    std::string update(std::vector<prometheus::MetricFamily> families);

  private:
    struct Snapshot;
    MetricsExport() = default;
    std::shared_ptr<Snapshot> snapshot_;
    std::unique_ptr<prometheus::Exposer> exposer_;
    std::string file_;
};

} // namespace loopdetectd
