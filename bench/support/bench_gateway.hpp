/* bench_gateway.hpp - a loaded simulated gateway for the benchmarks, and
 * received buffers made ready for its receive hook. */
#pragma once

#include "frames.hpp"

#include "sim/gateway.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct sk_buff;

namespace bench {

/* Default layout with `ports` LAN ports, or the eight-port layout; standard
 * profile; kStationMac in the boot flash. Loaded on construction. */
struct GatewayShape {
    int ports = 4;
    bool eight_port = false;
};
sim::Config gateway_config(GatewayShape shape);

/* One VLAN entry per value (single tags), written through the control file as
 * user space does. Throws std::runtime_error if the write is refused. */
void set_vlan_tags(sim::Gateway &gw, std::span<const std::uint16_t> tags);
/* Writes one parameter row ("index  value") through the control file. */
void set_parameter(sim::Gateway &gw, int index, const std::string &value);

/* A received buffer as the simulated driver hands it to the hook: exactly the
 * frame, ingress marker of `lan_port` in the control block. */
struct sk_buff *received_skb(std::span<const std::uint8_t> frame, int lan_port);

/* The hook as the driver sees it: whatever the module installed in the slot. */
using Hook = std::uint32_t (*)(struct sk_buff *);
Hook installed_hook();

/* A batch of received copies of one frame, for paths where the hook consumes
 * (frees) every buffer it is given. */
class SkbBatch {
  public:
    SkbBatch(std::span<const std::uint8_t> frame, int lan_port, std::size_t size);
    ~SkbBatch();
    SkbBatch(const SkbBatch &) = delete;
    SkbBatch &operator=(const SkbBatch &) = delete;

    /* Next buffer, or null when the batch is used up. */
    struct sk_buff *next() {
        return used_ < skbs_.size() ? skbs_[used_++] : nullptr;
    }
    /* New buffers for the ones handed out (those now belong to the hook). */
    void refill();

  private:
    std::vector<std::uint8_t> frame_;
    int lan_port_;
    std::vector<struct sk_buff *> skbs_;
    std::size_t used_ = 0;
};

} // namespace bench
