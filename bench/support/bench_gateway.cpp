/* bench_gateway.cpp - loaded gateway and received buffers for the benchmarks. */
#include "bench_gateway.hpp"

#include "host_kernel/skb.hpp"

#include <stdexcept>

namespace bench {

// Prepares simulated gateways and received buffers for the benchmarks. The caller builds a gateway
// from the configuration made here and loads it; only then are parameters written through the
// control file and the installed hook fetched. SkbBatch tracks ownership with used_: slots below
// it were handed out, the rest still belong to the batch.
sim::Config gateway_config(GatewayShape shape) {
    sim::Config config;
    config.ports = shape.eight_port ? 4 : shape.ports;
    config.eight_port = shape.eight_port;
    config.station_mac = kStationMac;
    /* Frames sent with nothing plugged in are only logged: keep the log small. */
    config.sent_log_limit = 256;
    return config;
}

void set_parameter(sim::Gateway &gw, int index, const std::string &value) {
    const std::string line = std::to_string(index) + "  " + value;
    const int rc = gw.write("kelvra/loop_detect", line);
    if (rc < 0)
        throw std::runtime_error("writing '" + line +
                                 "' to kelvra/loop_detect failed: " + std::to_string(rc));
}

// Tags 101 and 102 become the text "101,102" in row 3; an empty span writes "untagged" instead.
void set_vlan_tags(sim::Gateway &gw, std::span<const std::uint16_t> tags) {
    std::string text;
    for (std::uint16_t t : tags)
        text += (text.empty() ? "" : ",") + std::to_string(t);
    set_parameter(gw, 3, text.empty() ? "untagged" : text);
}

struct sk_buff *received_skb(std::span<const std::uint8_t> frame, int lan_port) {
    struct sk_buff *skb = host_kernel::make_skb(frame);
    host_kernel::set_cb_word(skb, sim::ingress_marker(lan_port));
    return skb;
}

Hook installed_hook() {
    Hook hook = check_rcv_hook;
    if (!hook)
        throw std::runtime_error("no receive hook installed: is the module loaded?");
    return hook;
}

SkbBatch::SkbBatch(std::span<const std::uint8_t> frame, int lan_port, std::size_t size)
    : frame_(frame.begin(), frame.end()), lan_port_(lan_port), skbs_(size, nullptr) {
    for (auto &skb : skbs_)
        skb = received_skb(frame_, lan_port_);
}

// Frees just the buffers never handed out; the earlier ones were given to the hook, and freeing
// them here would be a second free.
SkbBatch::~SkbBatch() {
    for (std::size_t i = used_; i < skbs_.size(); i++)
        kfree_skb(skbs_[i]);
}

// Replaces only the slots handed out, so calling it on a half-used batch leaks nothing.
void SkbBatch::refill() {
    for (std::size_t i = 0; i < used_; i++)
        skbs_[i] = received_skb(frame_, lan_port_);
    used_ = 0;
}

} // namespace bench
