/* lan.cpp - cables, loop devices, hubs and hosts, and the wire queue that
 * delivers frames between them and the gateway's ports. */
#include "sim/lan.hpp"

#include <stdexcept>

namespace sim {

std::string point_text(const Point &p) {
    switch (p.kind) {
    case Point::Kind::Port:
        return "port " + std::to_string(p.id);
    case Point::Kind::Hub:
        return "hub " + std::to_string(p.id);
    case Point::Kind::LoopDevice:
        return "loop device " + std::to_string(p.id);
    case Point::Kind::Host:
        return "host " + std::to_string(p.id);
    case Point::Kind::None:
        break;
    }
    return "-";
}

Lan::Lan(GatewayPorts &ports) : ports_(ports) {}

Point Lan::point_of(Attach at) const {
    if (at.kind == Attach::Kind::Port) {
        if (at.id < 1 || at.id > kMaxGatewayPorts)
            throw std::invalid_argument("no LAN port " + std::to_string(at.id));
        return {Point::Kind::Port, at.id};
    }
    auto it = elements_.find(at.id);
    if (it == elements_.end() || it->second.kind != Kind::Hub)
        throw std::invalid_argument("no hub " + std::to_string(at.id));
    return {Point::Kind::Hub, at.id};
}

void Lan::check_free(Attach at) const {
    if (at.kind != Attach::Kind::Port)
        return;
    const Point p{Point::Kind::Port, at.id};
    for (const auto &[id, e] : elements_)
        if (e.kind != Kind::Hub && (e.ends[0] == p || e.ends[1] == p))
            throw std::invalid_argument("LAN port " + std::to_string(at.id) + " is taken");
}

ElementId Lan::add(Element e) {
    const ElementId id = next_id_++;
    if (e.kind == Kind::LoopDevice)
        e.ends[0] = {Point::Kind::LoopDevice, id};
    if (e.kind == Kind::Host)
        e.ends[0] = {Point::Kind::Host, id};
    elements_.emplace(id, std::move(e));
    return id;
}

ElementId Lan::cable(Attach a, Attach b) {
    std::lock_guard lock(mutex_);
    const Point pa = point_of(a), pb = point_of(b);
    if (a.kind == Attach::Kind::Port && a == b)
        throw std::invalid_argument("a cable needs two different ports");
    check_free(a);
    check_free(b);
    Element e{Kind::Cable, {pa, pb}, {}, {}, std::nullopt, 0};
    return add(std::move(e));
}

ElementId Lan::loop_device(Attach at) {
    std::lock_guard lock(mutex_);
    const Point p = point_of(at);
    check_free(at);
    return add(Element{Kind::LoopDevice, {Point{}, p}, {}, {}, std::nullopt, 0});
}

ElementId Lan::hub() {
    std::lock_guard lock(mutex_);
    return add(Element{Kind::Hub, {}, {}, {}, std::nullopt, 0});
}

ElementId Lan::host(Attach at, HostConfig config) {
    std::lock_guard lock(mutex_);
    const Point p = point_of(at);
    check_free(at);
    Element e{Kind::Host, {Point{}, p}, config, {}, std::nullopt, 0};
    if (config.sends != HostConfig::Sends::Nothing && (config.period > 0 || config.first > 0))
        e.next_send = host_kernel::now_ticks() + (config.first > 0 ? config.first : config.period);
    return add(std::move(e));
}

void Lan::remove(ElementId id) {
    std::lock_guard lock(mutex_);
    auto it = elements_.find(id);
    if (it == elements_.end())
        throw std::invalid_argument("no LAN element " + std::to_string(id));
    if (it->second.kind == Kind::Hub) {
        const Point hub{Point::Kind::Hub, id};
        std::erase_if(elements_, [&](const auto &kv) {
            return kv.second.ends[0] == hub || kv.second.ends[1] == hub;
        });
    }
    elements_.erase(id);
}

void Lan::clear() {
    std::lock_guard lock(mutex_);
    elements_.clear();
    queue_.clear();
}

std::optional<ElementId> Lan::plugged_into(int lan_port) const {
    std::lock_guard lock(mutex_);
    const Point p{Point::Kind::Port, lan_port};
    for (const auto &[id, e] : elements_)
        if (e.kind != Kind::Hub && (e.ends[0] == p || e.ends[1] == p))
            return id;
    return std::nullopt;
}

Bytes Lan::host_frame(Element &h) {
    const HostConfig &c = h.host;
    if (c.sends == HostConfig::Sends::ForeignProbe)
        return probe_frame(c.mac, c.port_bit, c.ethertype ? c.ethertype : kProbeEtherType);
    Bytes f = broadcast_frame(c.mac, c.ethertype ? c.ethertype : kEtherTypeArp, c.payload_len);
    if (c.payload_len >= 4) {
        const std::uint32_t seq = ++h.sequence; /* tells one background frame from the next */
        for (int i = 0; i < 4; ++i)
            f[14 + i] = static_cast<u8>(seq >> (24 - 8 * i));
    }
    return f;
}

/* Queues a frame from host `id`; called with the lock held. */
void Lan::send_from_host(ElementId id, Element &h, Bytes frame) {
    ++h.stats.sent;
    if (room_for_frame())
        queue_.push_back(Transit{h.ends[0], h.ends[1], id, 1, std::move(frame), 0});
}

void Lan::host_send(ElementId host, std::span<const u8> frame) {
    {
        std::lock_guard lock(mutex_);
        auto it = elements_.find(host);
        if (it == elements_.end() || it->second.kind != Kind::Host)
            throw std::invalid_argument("no host " + std::to_string(host));
        send_from_host(host, it->second, Bytes(frame.begin(), frame.end()));
    }
    drain();
}

HostStats Lan::host_stats(ElementId host) const {
    std::lock_guard lock(mutex_);
    auto it = elements_.find(host);
    return it == elements_.end() ? HostStats{} : it->second.stats;
}

void Lan::set_limits(const LanLimits &limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
}

std::optional<LimitHit> Lan::limit_hit() const {
    std::lock_guard lock(mutex_);
    return limit_hit_;
}

std::uint64_t Lan::limit_drops() const {
    std::lock_guard lock(mutex_);
    return limit_drops_;
}

bool Lan::room_for_frame() {
    if (!limit_hit_ && queue_.size() >= limits_.frames_in_flight)
        limit_hit_ = LimitHit{host_kernel::now_ticks(), std::to_string(limits_.frames_in_flight) +
                                                            " frames in flight at once"};
    if (limit_hit_) {
        ++limit_drops_;
        return false;
    }
    return true;
}

void Lan::set_hop_budget(unsigned hops) {
    std::lock_guard lock(mutex_);
    hop_budget_ = hops;
}

unsigned Lan::hop_budget() const {
    std::lock_guard lock(mutex_);
    return hop_budget_;
}

std::uint64_t Lan::hop_budget_drops() const {
    std::lock_guard lock(mutex_);
    return hop_drops_;
}

PortWireCounters Lan::port_counters(int lan_port) const {
    std::lock_guard lock(mutex_);
    if (lan_port < 1 || lan_port > kMaxGatewayPorts)
        return {};
    return wire_[lan_port];
}

void Lan::set_observer(std::function<void(const FrameEvent &)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void Lan::emit(const Transit &t, Fate fate) {
    std::function<void(const FrameEvent &)> observer;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
    }
    if (!observer)
        return;
    const Tick now = host_kernel::now_ticks();
    observer(FrameEvent{now, host_kernel::jiffies_at(now), t.from, t.to, t.frame, t.hops, fate});
}

std::optional<Lan::Transit> Lan::leaving(int lan_port, unsigned hops) const {
    const Point p{Point::Kind::Port, lan_port};
    for (const auto &[id, e] : elements_) {
        if (e.kind == Kind::Hub)
            continue;
        for (int end = 0; end < 2; ++end)
            if (e.ends[end] == p)
                return Transit{p, e.ends[1 - end], id, 1 - end, Bytes(), hops};
    }
    return std::nullopt;
}

void Lan::transmit(int lan_port, Bytes frame) {
    if (lan_port < 1 || lan_port > kMaxGatewayPorts)
        return;
    Transit t{{Point::Kind::Port, lan_port}, {}, -1, 0, Bytes(), 0};
    Fate fate;
    {
        std::lock_guard lock(mutex_);
        std::optional<Transit> out = leaving(lan_port, 0);
        if (out)
            out->frame = std::move(frame);
        if (!out) {
            ++wire_[lan_port].tx_unplugged;
            fate = Fate::Unplugged;
            t.frame = std::move(frame);
        } else if (!ports_.link_up(lan_port)) {
            ++wire_[lan_port].tx_dark;
            fate = Fate::DarkPort;
            t = std::move(*out);
        } else if (room_for_frame()) {
            ++wire_[lan_port].tx;
            queue_.push_back(std::move(*out));
            return;
        } else {
            return;
        }
    }
    emit(t, fate);
}

std::optional<u32> Lan::inject(int lan_port, std::span<const u8> frame) {
    Transit t{{}, {Point::Kind::Port, lan_port}, -1, 0, Bytes(frame.begin(), frame.end()), 0};
    bool up;
    {
        std::lock_guard lock(mutex_);
        up = lan_port >= 1 && lan_port <= kMaxGatewayPorts && ports_.link_up(lan_port);
        if (lan_port >= 1 && lan_port <= kMaxGatewayPorts)
            ++(up ? wire_[lan_port].rx : wire_[lan_port].rx_dark);
    }
    emit(t, up ? Fate::Delivered : Fate::DarkPort);
    if (!up)
        return std::nullopt;
    return ports_.port_receive(lan_port, t.frame);
}

void Lan::deliver(Transit t) {
    Fate fate = Fate::Delivered;
    bool to_gateway = false;
    {
        std::lock_guard lock(mutex_);
        const Tick now = host_kernel::now_ticks();
        if (now != instant_) {
            instant_ = now;
            delivered_in_instant_ = 0;
        }
        if (!limit_hit_ && ++delivered_in_instant_ > limits_.frames_per_instant)
            limit_hit_ = LimitHit{now, std::to_string(limits_.frames_per_instant) +
                                           " frames delivered in one instant"};
        if (limit_hit_) {
            ++limit_drops_; /* cut off: the flood ends here */
            return;
        }
        if (t.via >= 0 && elements_.count(t.via) == 0) {
            fate = Fate::Unplugged; /* the wire was removed while the frame was on it */
        } else {
            switch (t.to.kind) {
            case Point::Kind::Port:
                if (ports_.link_up(t.to.id)) {
                    ++wire_[t.to.id].rx;
                    to_gateway = true;
                } else {
                    ++wire_[t.to.id].rx_dark;
                    fate = Fate::DarkPort;
                }
                break;
            case Point::Kind::Hub:
            case Point::Kind::LoopDevice:
                if (t.hops + 1 > hop_budget_) {
                    ++hop_drops_;
                    fate = Fate::HopBudget;
                    break;
                }
                if (t.to.kind == Point::Kind::LoopDevice) {
                    const Element &dev = elements_.at(t.to.id);
                    if (room_for_frame())
                        queue_.push_back(Transit{t.to, dev.ends[1], t.to.id, 1, t.frame, t.hops + 1,
                                                 t.switched});
                    break;
                }
                /* Flood to every other hub port, in the order they were plugged in. */
                for (const auto &[id, e] : elements_) {
                    if (e.kind == Kind::Hub)
                        continue;
                    for (int end = 0; end < 2; ++end) {
                        if (e.ends[end] != t.to || (id == t.via && end == t.arrive_end))
                            continue;
                        if (!room_for_frame())
                            break;
                        queue_.push_back(Transit{t.to, e.ends[1 - end], id, 1 - end, t.frame,
                                                 t.hops + 1, t.switched});
                    }
                }
                break;
            case Point::Kind::Host:
                if (auto it = elements_.find(t.to.id); it != elements_.end())
                    ++it->second.stats.received;
                break;
            case Point::Kind::None:
                break;
            }
        }
    }
    emit(t, fate);
    if (!to_gateway)
        return;
    ports_.port_receive(t.to.id, t.frame);
    const std::vector<int> out = ports_.switch_forward(t.to.id, t.frame);
    if (out.empty())
        return;
    std::lock_guard lock(mutex_);
    for (const int q : out) {
        if (q < 1 || q > kMaxGatewayPorts || q == t.to.id || !ports_.link_up(q))
            continue;
        if (t.hops + 1 > hop_budget_) {
            ++hop_drops_;
            continue;
        }
        std::optional<Transit> copy = leaving(q, t.hops + 1);
        if (!copy || !room_for_frame())
            continue; /* a switch floods only to ports with something on them */
        copy->frame = t.frame;
        copy->switched = true;
        ++wire_[q].tx;
        ++wire_[q].forwarded;
        if (t.switched)
            ++wire_[q].storm;
        queue_.push_back(std::move(*copy));
    }
}

void Lan::drain() {
    for (;;) {
        Transit t;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty())
                return;
            t = std::move(queue_.front());
            queue_.pop_front();
        }
        deliver(std::move(t));
    }
}

std::size_t Lan::in_flight() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::optional<Tick> Lan::next_event() const {
    std::lock_guard lock(mutex_);
    std::optional<Tick> next;
    for (const auto &[id, e] : elements_)
        if (e.next_send && (!next || *e.next_send < *next))
            next = e.next_send;
    return next;
}

void Lan::run_events(Tick now) {
    {
        std::lock_guard lock(mutex_);
        for (auto &[id, e] : elements_) {
            while (e.next_send && *e.next_send <= now) {
                send_from_host(id, e, host_frame(e));
                if (e.host.period > 0)
                    *e.next_send += e.host.period;
                else
                    e.next_send.reset();
            }
        }
    }
    drain();
}

void Lan::rebase(Tick old_now) {
    std::lock_guard lock(mutex_);
    for (auto &[id, e] : elements_)
        if (e.next_send)
            e.next_send = *e.next_send >= old_now ? *e.next_send - old_now : 0;
    queue_.clear();
}

void Lan::reset_counters() {
    std::lock_guard lock(mutex_);
    wire_ = {};
    hop_drops_ = 0;
    limit_hit_.reset();
    limit_drops_ = 0;
    for (auto &[id, e] : elements_)
        e.stats = {};
}

} // namespace sim
