/* metrics.cpp - metric families from the status, served and written. */
#include "metrics.hpp"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/text_serializer.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace loopdetectd {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

namespace {

// Returns a family with no samples yet; callers push them into its metric list. The type given
// here must be the one passed to sample() too, since the text serializer picks the value slot to
// print by the family's type.
MetricFamily family(const char *name, const char *help, MetricType type) {
    MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    return f;
}

// Stores the value in the one slot that matches the type: the counter for Counter, the gauge for
// anything else. A sample built with another type than its family's would be printed from the slot
// left at zero.
ClientMetric sample(std::vector<ClientMetric::Label> labels, double value, MetricType type) {
    ClientMetric m;
    m.label = std::move(labels);
    if (type == MetricType::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    return m;
}

// The labels that tell one port's series from another's. They come back by value so that callers
// can append a further label, such as the state or the loop type, to their own copy.
std::vector<ClientMetric::Label> port_labels(const PortStatus &s) {
    return {{"port", std::to_string(s.port)}, {"interface", s.interface}};
}

} // namespace

// Works from its arguments alone, so the result holds no reference to the gateway. The families
// come out in the order they are pushed. With no ports, only the version and start time carry a
// sample.
std::vector<MetricFamily> build_metrics(const std::string &version,
                                        const std::vector<PortStatus> &ports, double started) {
    std::vector<MetricFamily> out;
    // A sample's value is a number, so the version text travels as a label.
    MetricFamily info =
        family("loopdetect_build_info", "loopdetectd's version; always 1", MetricType::Gauge);
    info.metric.push_back(sample({{"version", version}}, 1, MetricType::Gauge));
    out.push_back(std::move(info));

    MetricFamily start = family("loopdetect_start_time_seconds",
                                "When this loopdetectd started, in unix time", MetricType::Gauge);
    start.metric.push_back(sample({}, started, MetricType::Gauge));
    out.push_back(std::move(start));

    MetricFamily state = family("loopdetect_port_state",
                                "1 for the state the port is in (up, shut by a loop, or asleep: "
                                "closed by hand), 0 for the others",
                                MetricType::Gauge);
    // Three series per port, with exactly one at 1: for a port in Shut, up is 0, shut is 1 and
    // asleep is 0. Writing the zeros too makes a state that was left drop to 0 instead of its
    // series vanishing.
    for (const PortStatus &s : ports)
        for (const PortState st : {PortState::Up, PortState::Shut, PortState::Asleep}) {
            auto labels = port_labels(s);
            labels.push_back({"state", state_name(st)});
            state.metric.push_back(sample(labels, s.state == st ? 1 : 0, MetricType::Gauge));
        }
    out.push_back(std::move(state));

    // The member argument is a pointer to a PortStatus field, so one loop serves both the shutdown
    // and the reopening counts. A port gets one sample per loop type in its table: entries 1 with
    // count 3 and manual with count 1 make two series, and an empty table makes none.
    const auto per_kind = [&](const char *name, const char *help, auto member) {
        MetricFamily f = family(name, help, MetricType::Counter);
        for (const PortStatus &s : ports)
            for (const auto &[kind, count] : s.*member) {
                auto labels = port_labels(s);
                labels.push_back({"loop_type", kind});
                f.metric.push_back(sample(labels, static_cast<double>(count), MetricType::Counter));
            }
        out.push_back(std::move(f));
    };
    per_kind("loopdetect_port_shutdowns_total",
             "Ports shut, by loop type: 1 own probe back, 2 another port's, manual by hand",
             &PortStatus::shutdowns);
    per_kind("loopdetect_port_reopenings_total",
             "Shut ports reopened, by the loop type they had been shut for",
             &PortStatus::reopenings);

    // Adds a family with one sample for each port; the value argument is called with the port's
    // status and gives a double. The type goes to both the family and its samples, which keeps the
    // two in step.
    const auto per_port = [&](const char *name, const char *help, MetricType type, auto value) {
        MetricFamily f = family(name, help, type);
        for (const PortStatus &s : ports)
            f.metric.push_back(sample(port_labels(s), value(s), type));
        out.push_back(std::move(f));
    };
    using C = const PortStatus &;
    // Sample values are doubles, hence the casts of the counters here and below; whole numbers
    // stay exact up to 2 to the 53rd.
    per_port("loopdetect_probes_sent_total", "Probes sent out of the port", MetricType::Counter,
             [](C s) { return static_cast<double>(s.counters.tx_frames); });
    per_port("loopdetect_send_errors_total", "Probes the port could not send (it was down)",
             MetricType::Counter, [](C s) { return static_cast<double>(s.counters.tx_errors); });
    per_port("loopdetect_received_frames_total", "Frames received on the port", MetricType::Counter,
             [](C s) { return static_cast<double>(s.counters.rx_frames); });
    per_port("loopdetect_probes_taken_total", "Returning probes taken by the detector",
             MetricType::Counter, [](C s) { return static_cast<double>(s.counters.rx_consumed); });
    per_port("loopdetect_receive_drops_total",
             "Frames the kernel dropped before the detector saw them (socket queue full)",
             MetricType::Counter,
             [](C s) { return static_cast<double>(s.counters.rx_kernel_drops); });
    per_port("loopdetect_last_detection_timestamp_seconds",
             "When a loop last shut the port, in unix time; 0 if never", MetricType::Gauge,
             [](C s) { return s.last_detection.value_or(0); });
    per_port("loopdetect_port_present",
             "1 while the port's interface is here, 0 while it is gone (deleted or moved away)",
             MetricType::Gauge, [](C s) { return s.present ? 1.0 : 0.0; });
    per_port("loopdetect_port_reopen_failed",
             "1 while a reopening of the shut port did not take and is retried, else 0",
             MetricType::Gauge, [](C s) { return s.reopen_failed ? 1.0 : 0.0; });
    per_port("loopdetect_port_reopen_timestamp_seconds",
             "When the recovery cycle reopens the shut port, in unix time; 0 when none is due",
             MetricType::Gauge, [](C s) { return s.reopens_at.value_or(0); });
    return out;
}

// Renders into memory first, so that update() has the complete text in hand before it touches the
// file. An empty list gives an empty string.
std::string metrics_text(const std::vector<MetricFamily> &families) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

// The data shared between the thread that calls update() and the exposer's threads. The families
// may be read or replaced only with the mutex held; it is mutable because Collect() is const and
// still has to lock it.
struct MetricsExport::Snapshot : prometheus::Collectable {
    mutable std::mutex mutex;
    std::vector<MetricFamily> families;
    // The returned copy is made before the lock is released, so a scrape serializes its own data
    // while update() is free to replace the original.
    std::vector<MetricFamily> Collect() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return families;
    }
};

std::unique_ptr<MetricsExport> MetricsExport::start(const std::string &listen,
                                                    const std::string &file, std::string &error) {
    // The constructor is private, which std::make_unique could not reach.
    std::unique_ptr<MetricsExport> m(new MetricsExport);
    m->snapshot_ = std::make_shared<Snapshot>();
    m->file_ = file;
    if (!listen.empty()) {
        try {
            /* One thread is plenty for a scrape every few seconds. */
            m->exposer_ = std::make_unique<prometheus::Exposer>(listen, 1);
        } catch (const std::exception &e) {
            error = "--metrics-listen " + listen + ": cannot listen there: " + e.what();
            return nullptr;
        }
        // The exposer keeps only a weak pointer to what is registered; snapshot_ is the owner that
        // keeps it alive. Until the first update() with data, a scrape finds this snapshot empty.
        m->exposer_->RegisterCollectable(m->snapshot_);
    }
    // Writing an empty set now makes an unwritable file fail the start rather than the first real
    // update.
    if (!file.empty())
        if (std::string why = m->update({}); !why.empty()) {
            error = why;
            return nullptr;
        }
    return m;
}

// Defined in this file because destroying the exposer needs its complete type, which the header
// only declares.
MetricsExport::~MetricsExport() {
    exposer_.reset(); /* its threads stop before the snapshot goes */
}

std::string MetricsExport::update(std::vector<MetricFamily> families) {
    if (!file_.empty())
        if (std::string why = replace_file(file_, metrics_text(families)); !why.empty())
            return "--metrics-file: " + why;
    // Taken only after the text has been made and written, so a scrape never waits for the disk.
    // The families are moved last because the text was rendered from them.
    std::lock_guard<std::mutex> lock(snapshot_->mutex);
    snapshot_->families = std::move(families);
    return {};
}

} // namespace loopdetectd
