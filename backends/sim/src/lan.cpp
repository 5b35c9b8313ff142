/* lan.cpp - cables, loop devices, hubs and hosts, and the wire queue that
 * delivers frames between them and the gateway's ports. */
#include "sim/lan.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace sim {

// Models the wiring as elements with two ends, plus a queue of frames each travelling from one
// point to another. Changes to elements_ are followed by reindex, which rebuilds the lookups for
// hubs, ports and timed hosts. Transmits and host sends put frames on the queue; drain takes them
// off in order, and deliver counts them, multiplies them at hubs and loop devices, or hands them
// to the gateway. mutex_ guards this state and is released while observers or the gateway's
// receive path run, because those may call back into the LAN.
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

/* ---- the LAN ----------------------------------------------------------------------- */
Lan::Lan(GatewayPorts &ports) : ports_(ports) {}

// Called with mutex_ held, and before anything is changed, so a bad attachment throws with the LAN
// as it was.
Point Lan::point_of(Attach at) const {
    if (at.kind == Attach::Kind::Port) {
        if (at.id < 1 || at.id > kMaxGatewayPorts)
            throw std::invalid_argument("no LAN port " + std::to_string(at.id));
        return {Point::Kind::Port, at.id};
    }
    // Cables, hosts and loop devices share the id space with hubs, so the kind is checked as well
    // as the id.
    auto it = elements_.find(at.id);
    if (it == elements_.end() || it->second.kind != Kind::Hub)
        throw std::invalid_argument("no hub " + std::to_string(at.id));
    return {Point::Kind::Hub, at.id};
}

void Lan::check_free(Attach at) const {
    if (at.kind != Attach::Kind::Port)
        return;
    // The id must already have passed point_of, whose range check keeps this index inside the
    // array. Zero marks an empty port; hubs take any number of sockets.
    if (on_port_[static_cast<std::size_t>(at.id)] != 0)
        throw std::invalid_argument("LAN port " + std::to_string(at.id) + " is taken");
}

/* Adds each host's received frames still counted per hub to its stats.
 * Hosts removed since are skipped. */
void Lan::settle_hosts() {
    for (auto &[hub_id, hub] : hubs_) {
        // pending stores changes rather than counts, so one batch costs a few writes however many
        // hosts it reaches. The running sum restores the counts: +1 at 0 and -1 at 3 gives hosts
        // 0, 1 and 2 one frame each and the later ones none.
        std::int64_t run = 0;
        for (std::size_t i = 0; i < hub.hosts.size(); ++i) {
            run += hub.pending[i];
            if (auto it = elements_.find(hub.hosts[i]); it != elements_.end() && run != 0)
                it->second.stats.received += static_cast<std::uint64_t>(run);
        }
        // Cleared once added, so settling twice in a row counts nothing twice.
        std::fill(hub.pending.begin(), hub.pending.end(), 0);
    }
}

/* Rebuilds what the deliveries look up: each hub's sockets, what is on
 * each gateway port, the hosts' schedule. */
void Lan::reindex() {
    // Has to come first: clearing hubs_ throws away the pending counts.
    settle_hosts();
    hubs_.clear();
    on_port_.fill(0);
    schedule_.clear();
    // Gives a hub without sockets an entry too, so a frame sent to it finds an empty list.
    for (const auto &[id, e] : elements_)
        if (e.kind == Kind::Hub)
            hubs_[id];
    // Members must end up sorted by id and then by end, because flood finds the incoming socket by
    // binary search.
    for (auto &[id, e] : elements_) {
        if (e.kind == Kind::Hub)
            continue;
        for (int end = 0; end < 2; ++end) {
            const Point &p = e.ends[static_cast<std::size_t>(end)];
            if (p.kind == Point::Kind::Port && on_port_[static_cast<std::size_t>(p.id)] == 0)
                on_port_[static_cast<std::size_t>(p.id)] = id;
            if (p.kind != Point::Kind::Hub)
                continue;
            Hub &hub = hubs_[p.id];
            // far is where a frame leaving the hub by this socket arrives. A cable with both ends
            // in one hub adds two members.
            Member m{id, end, -1, e.ends[static_cast<std::size_t>(1 - end)]};
            if (e.kind == Kind::Host) {
                m.host = static_cast<int>(hub.hosts.size());
                hub.hosts.push_back(id);
            }
            hub.members.push_back(m);
        }
        // The entry points at the element itself, so the schedule must be rebuilt whenever
        // elements are added or removed.
        if (e.next_send)
            schedule_.push_back(Due{*e.next_send, id, &e});
    }
    std::make_heap(schedule_.begin(), schedule_.end(), later);
    for (auto &[id, hub] : hubs_) {
        // One slot more than there are hosts, for the -1 that closes a run reaching the last host.
        hub.pending.assign(hub.hosts.size() + 1, 0);
        for (std::size_t i = 0; i < hub.members.size(); ++i) {
            const int host = hub.members[i].host;
            // Neighbouring hosts merge into one segment, and every other socket gets its own.
            // Host, host, cable, host becomes [0,2), [2,3) and [3,4), with host_first 0, -1 and 2.
            if (host >= 0 && !hub.segments.empty() && hub.segments.back().host_first >= 0)
                hub.segments.back().end = i + 1;
            else
                hub.segments.push_back(Segment{i, i + 1, host});
        }
    }
}

void Lan::TransitQueue::grow() {
    // Positions wrap with a mask, so the slot count must stay a power of two; doubling preserves
    // that.
    std::vector<Transit> more(slots_.empty() ? kFirstSlots : 2 * slots_.size());
    // Unrolls the ring so the oldest frame lands at index 0: with 4 full slots and the head at 3,
    // slots 3, 0, 1, 2 become 0, 1, 2, 3.
    for (std::size_t i = 0; i < count_; ++i)
        more[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_ = std::move(more);
    head_ = 0;
}

/* With nothing queued: a flood's room goes back. */
void Lan::TransitQueue::shrink() {
    head_ = 0;
    if (slots_.size() > kKeptSlots)
        slots_ = std::vector<Transit>(kKeptSlots);
}

void Lan::TransitQueue::push_back(Transit &&t) {
    // A full ring must grow first, because its next free position would be the head itself.
    if (count_ == slots_.size())
        grow();
    slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(t);
    ++count_;
}

Lan::Transit Lan::TransitQueue::pop_front() {
    // The caller checks that the queue is not empty; nothing here does.
    Transit t = std::move(slots_[head_]); /* leaves the slot without a frame */
    head_ = (head_ + 1) & (slots_.size() - 1);
    if (--count_ == 0)
        shrink();
    return t;
}

void Lan::TransitQueue::clear() {
    // Lets go of the frame references, since the slots may be kept and would otherwise hold their
    // buffers out of the pool.
    for_each([](Transit &t) { t.frame = {}; });
    count_ = 0;
    shrink();
}

/* Batches name hosts by their place in a hub's list: before the list
 * changes, each becomes one frame per host again. */
void Lan::split_batches() {
    bool any = false;
    queue_.for_each([&](const Transit &t) { any = any || t.count > 0; });
    if (!any)
        return;
    TransitQueue split;
    // Popping from one queue into another keeps the delivery order, with the expanded hosts taking
    // the batch's place.
    while (!queue_.empty()) {
        Transit t = queue_.pop_front();
        if (t.count == 0) {
            split.push_back(std::move(t));
            continue;
        }
        const Hub &hub = hubs_.at(t.hub_id);
        // i walks positions while n counts hosts produced, so the skipped one uses up none of the
        // count: first 2, count 3, skip 3 gives hosts 2, 4 and 5.
        for (std::size_t i = t.first, n = 0; n < t.count; ++i) {
            if (i == t.skip)
                continue;
            ++n;
            const ElementId h = hub.hosts[i];
            split.push_back(
                Transit{t.from, {Point::Kind::Host, h}, h, 0, t.frame, t.hops, t.switched});
        }
    }
    // queued_ needs no correction, because a batch was already counted as the number of its hosts.
    queue_ = std::move(split);
}

ElementId Lan::add(Element e) {
    const ElementId id = next_id_++;
    // A device or host is its own first end, which can be filled in only now that the id is known;
    // its socket is ends[1].
    if (e.kind == Kind::LoopDevice)
        e.ends[0] = {Point::Kind::LoopDevice, id};
    if (e.kind == Kind::Host)
        e.ends[0] = {Point::Kind::Host, id};
    // Must precede the rebuild, which may give the hosts of a hub new positions.
    split_batches();
    elements_.emplace(id, std::move(e));
    reindex();
    return id;
}

ElementId Lan::cable(Attach a, Attach b) {
    std::lock_guard lock(mutex_);
    const Point pa = point_of(a), pb = point_of(b);
    // Only a port is refused as both ends; a cable from a hub back to the same hub is accepted and
    // forms a loop.
    if (a.kind == Attach::Kind::Port && a == b)
        throw std::invalid_argument("a cable needs two different ports");
    check_free(a);
    check_free(b);
    Element e{Kind::Cable, {pa, pb}, {}, {}, std::nullopt, 0, {}};
    return add(std::move(e));
}

ElementId Lan::loop_device(Attach at) {
    std::lock_guard lock(mutex_);
    const Point p = point_of(at);
    check_free(at);
    return add(Element{Kind::LoopDevice, {Point{}, p}, {}, {}, std::nullopt, 0, {}});
}

ElementId Lan::hub() {
    std::lock_guard lock(mutex_);
    return add(Element{Kind::Hub, {}, {}, {}, std::nullopt, 0, {}});
}

ElementId Lan::host(Attach at, HostConfig config) {
    std::lock_guard lock(mutex_);
    const Point p = point_of(at);
    check_free(at);
    Element e{Kind::Host, {Point{}, p}, config, {}, std::nullopt, 0, {}};
    // The first send comes after first ticks if that is positive, otherwise after one period: at
    // tick 100, a period of 10 alone gives 110, and a first of 3 gives 103. With a period of 0 the
    // host sends once.
    if (config.sends != HostConfig::Sends::Nothing && (config.period > 0 || config.first > 0))
        e.next_send = host_kernel::now_ticks() + (config.first > 0 ? config.first : config.period);
    return add(std::move(e));
}

void Lan::remove(ElementId id) {
    std::lock_guard lock(mutex_);
    auto it = elements_.find(id);
    if (it == elements_.end())
        throw std::invalid_argument("no LAN element " + std::to_string(id));
    split_batches();
    settle_hosts();
    // Removing a hub also removes everything plugged into it, including cables whose other end is
    // elsewhere.
    if (it->second.kind == Kind::Hub) {
        const Point hub{Point::Kind::Hub, id};
        std::erase_if(elements_, [&](const auto &kv) {
            return kv.second.ends[0] == hub || kv.second.ends[1] == hub;
        });
    }
    elements_.erase(id);
    // Frames on a removed wire stay queued and are marked, so deliver can report them as unplugged
    // when their turn comes.
    queue_.for_each([&](Transit &t) {
        if (t.via >= 0 && elements_.count(t.via) == 0)
            t.unplugged = true;
    });
    reindex();
}

void Lan::clear() {
    std::lock_guard lock(mutex_);
    elements_.clear();
    // Unlike remove, this discards the frames in flight without reporting any fate for them.
    queue_.clear();
    queued_ = 0;
    reindex();
}

std::optional<ElementId> Lan::plugged_into(int lan_port) const {
    std::lock_guard lock(mutex_);
    if (lan_port < 1 || lan_port > kMaxGatewayPorts ||
        on_port_[static_cast<std::size_t>(lan_port)] == 0)
        return std::nullopt;
    return on_port_[static_cast<std::size_t>(lan_port)];
}

/* Under mutex_: the host's next frame. Only the sequence number of a
 * broadcast changes from one to the next, so the last one is rewritten in
 * place when nothing else holds it. */
Lan::Shared Lan::host_frame(Element &h) {
    const HostConfig &c = h.host;
    // A count of one means the host alone holds the buffer. While an earlier frame is still queued
    // or being observed, a new buffer is made so that frame keeps its own number.
    if (!h.frame || h.frame.use_count() != 1)
        h.frame = pool_.make(
            c.sends == HostConfig::Sends::ForeignProbe
                ? probe_frame(c.mac, c.port_bit, c.ethertype ? c.ethertype : kProbeEtherType)
                : broadcast_frame(c.mac, c.ethertype ? c.ethertype : kEtherTypeArp, c.payload_len));
    // Goes big-endian into the first four payload bytes, after the 14-byte header: sequence 258 is
    // written as 00 00 01 02. Shorter payloads have no room and stay identical.
    if (c.sends != HostConfig::Sends::ForeignProbe && c.payload_len >= 4) {
        const std::uint32_t seq = ++h.sequence; /* tells one background frame from the next */
        Bytes &bytes = h.frame.unique_bytes();
        for (int i = 0; i < 4; ++i)
            bytes[14 + i] = static_cast<u8>(seq >> (24 - 8 * i));
    }
    return h.frame;
}

void Lan::push(Transit &&t) {
    // queued_ counts frames, not queue entries, which is what the in-flight limit is measured in.
    queued_ += t.count > 0 ? t.count : 1;
    queue_.push_back(std::move(t));
}

/* Queues a frame from host `id`; called with the lock held. */
void Lan::send_from_host(ElementId id, Element &h, Shared frame) {
    // Counts the attempt, even when the limit then keeps the frame off the wire.
    ++h.stats.sent;
    if (room_for_frame())
        push(Transit{h.ends[0], h.ends[1], id, 1, std::move(frame), 0});
}

void Lan::host_send(ElementId host, std::span<const u8> frame) {
    {
        std::lock_guard lock(mutex_);
        auto it = elements_.find(host);
        if (it == elements_.end() || it->second.kind != Kind::Host)
            throw std::invalid_argument("no host " + std::to_string(host));
        send_from_host(host, it->second, pool_.make(frame));
    }
    // Called after the lock is released, because drain takes the same non-recursive mutex.
    drain();
}

HostStats Lan::host_stats(ElementId host) const {
    std::lock_guard lock(mutex_);
    auto it = elements_.find(host);
    // An unknown id gives zeros here, where host_send would throw.
    if (it == elements_.end())
        return HostStats{};
    HostStats s = it->second.stats;
    const Point at = it->second.ends[1];
    if (it->second.kind != Kind::Host || at.kind != Point::Kind::Hub)
        return s;
    const Hub &hub = hubs_.at(at.id);
    // A host on a hub may have receipts not yet settled. They are summed up to its position and
    // added to the returned copy, leaving the stored stats alone.
    std::int64_t run = 0;
    for (std::size_t i = 0; i < hub.hosts.size(); ++i) {
        run += hub.pending[i];
        if (hub.hosts[i] == host)
            break;
    }
    s.received += static_cast<std::uint64_t>(run);
    return s;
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

std::size_t Lan::room_for_frames(std::size_t n) {
    // The first request that does not fit is cut and trips the limit: with 98 of 100 in flight,
    // asking for 5 grants 2 and drops 3. From then on everything is refused, even with the queue
    // empty, until reset_counters.
    if (!limit_hit_ && queued_ + n > limits_.frames_in_flight) {
        const std::size_t fit =
            limits_.frames_in_flight > queued_ ? limits_.frames_in_flight - queued_ : 0;
        limit_hit_ = LimitHit{host_kernel::now_ticks(), std::to_string(limits_.frames_in_flight) +
                                                            " frames in flight at once"};
        limit_drops_ += n - fit;
        return fit;
    }
    if (limit_hit_) {
        limit_drops_ += n;
        return 0;
    }
    return n;
}

void Lan::set_hop_budget(unsigned hops) {
    std::lock_guard lock(mutex_);
    hop_budget_ = hops;
}

unsigned Lan::hop_budget() const {
    std::lock_guard lock(mutex_);
    return hop_budget_;
}

std::uint64_t Lan::frames_carried() const {
    std::lock_guard lock(mutex_);
    return carried_;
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

void Lan::set_observer(std::function<void(const FrameEvent &)> observer, bool each_host_delivery) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
    each_host_delivery_ = each_host_delivery;
    // Batches queued before the observer arrived are split too, so it hears of each host
    // separately from the next delivery on.
    if (each_host_delivery_ && observer_)
        split_batches();
}

void Lan::emit(const Observer &observer, const Transit &t, Fate fate, std::size_t copies,
               Tick now) {
    // Callers must have released mutex_ and filled in the frame, which is dereferenced for the
    // event. copies above 1 means one event stands for that many hosts.
    if (!observer)
        return;
    observer(FrameEvent{now, host_kernel::jiffies_at(now), t.from, t.to, *t.frame, t.hops, fate,
                        copies});
}

std::optional<Lan::Transit> Lan::leaving(int lan_port, unsigned hops) const {
    const Point p{Point::Kind::Port, lan_port};
    // Finds the wire on the port and the point at its other end. The returned transit has no frame
    // yet; the caller adds it once it knows the frame will travel.
    const ElementId id = on_port_[static_cast<std::size_t>(lan_port)];
    if (id == 0)
        return std::nullopt;
    const Element &e = elements_.at(id);
    for (int end = 0; end < 2; ++end)
        if (e.ends[static_cast<std::size_t>(end)] == p)
            return Transit{p, e.ends[static_cast<std::size_t>(1 - end)], id, 1 - end, {}, hops};
    return std::nullopt;
}

/* The frame's buffer is made (by `make`) only when it goes on a wire or an
 * observer hears of its drop. */
template <class MakeFrame> void Lan::transmit_with(int lan_port, MakeFrame &&make) {
    if (lan_port < 1 || lan_port > kMaxGatewayPorts)
        return;
    // Stands in for the event when nothing is plugged in: it has a starting port but no
    // destination.
    Transit t{{Point::Kind::Port, lan_port}, {}, -1, 0, {}, 0};
    Fate fate;
    Observer observer;
    {
        std::lock_guard lock(mutex_);
        // An empty port is reported as unplugged whatever its link says; the link is asked about
        // only when there is a wire.
        std::optional<Transit> out = leaving(lan_port, 0);
        if (!out) {
            ++wire_[lan_port].tx_unplugged;
            fate = Fate::Unplugged;
        } else if (!ports_.link_up(lan_port)) {
            ++wire_[lan_port].tx_dark;
            fate = Fate::DarkPort;
            t = std::move(*out);
        } else if (room_for_frame()) {
            ++wire_[lan_port].tx;
            out->frame = make();
            push(std::move(*out));
            return;
        } else {
            // Refused by the limit: room_for_frame has counted the drop, and no event is sent.
            return;
        }
        if (!observer_)
            return;
        observer = observer_;
    }
    // The path that queued the frame has returned, so make runs at most once per call.
    t.frame = make();
    emit(observer, t, fate, 1, host_kernel::now_ticks());
}

void Lan::transmit(int lan_port, Bytes frame) {
    // Moves the bytes out of the argument, so this function would yield an empty frame if called
    // twice. The frame is only queued; a later drain delivers it.
    transmit_with(lan_port, [&] { return pool_.make(std::move(frame)); });
}

void Lan::transmit(int lan_port, std::span<const u8> frame) {
    transmit_with(lan_port, [&] { return pool_.make(frame); });
}

std::optional<u32> Lan::inject(int lan_port, std::span<const u8> frame) {
    // Skips the queue so the hook's result can be returned directly. Frames the hook sends in
    // reply wait for the next drain.
    Transit t{{}, {Point::Kind::Port, lan_port}, -1, 0, pool_.make(frame), 0};
    bool up;
    Observer observer;
    {
        std::lock_guard lock(mutex_);
        ++carried_;
        up = lan_port >= 1 && lan_port <= kMaxGatewayPorts && ports_.link_up(lan_port);
        // An invalid port is treated as dark but has no counter to raise.
        if (lan_port >= 1 && lan_port <= kMaxGatewayPorts)
            ++(up ? wire_[lan_port].rx : wire_[lan_port].rx_dark);
        observer = observer_;
    }
    emit(observer, t, up ? Fate::Delivered : Fate::DarkPort, 1, host_kernel::now_ticks());
    if (!up)
        return std::nullopt;
    return ports_.port_receive(lan_port, *t.frame);
}

/* Under mutex_: hub t.to floods t to every other socket, in the order they
 * were plugged in. A run of hosts' sockets takes one batch when the
 * observer allows it: a host only counts what it receives. */
void Lan::flood(const Transit &t) {
    auto it = hubs_.find(t.to.id);
    if (it == hubs_.end())
        return;
    const Hub &hub = it->second;
    const bool batch = !observer_ || !each_host_delivery_;
    /* The socket the frame came in by gets no copy. */
    const auto in = std::lower_bound(hub.members.begin(), hub.members.end(),
                                     std::pair{t.via, t.arrive_end}, [](const Member &m, auto key) {
                                         return std::pair{m.id, m.end} < key;
                                     });
    // The socket is matched by element and end, so a frame that came in by one end of a looped
    // cable still leaves by the other. The member count stands for no socket to skip.
    const std::size_t skip = in != hub.members.end() && in->id == t.via && in->end == t.arrive_end
                                 ? static_cast<std::size_t>(in - hub.members.begin())
                                 : hub.members.size();
    for (const Segment &seg : hub.segments) {
        if (batch && seg.host_first >= 0) {
            /* hosts [first, last) of the hub, less the sender's socket */
            auto first = static_cast<std::uint32_t>(seg.host_first);
            auto last = static_cast<std::uint32_t>(first + (seg.end - seg.begin));
            std::uint32_t left_out = kNoSkip;
            if (skip >= seg.begin && skip < seg.end) {
                // Turns a member index into a host index. For members [3,7) with host_first 2 the
                // hosts are [2,6), and a sender at member 4 is host 3.
                left_out = static_cast<std::uint32_t>(first + (skip - seg.begin));
                // A sender at either edge just shortens the range; only one in the middle has to
                // be remembered as a gap.
                if (left_out == first)
                    ++first, left_out = kNoSkip;
                else if (left_out == last - 1)
                    --last, left_out = kNoSkip;
            }
            const std::uint32_t count = last - first - (left_out != kNoSkip ? 1 : 0);
            // When the limit grants fewer, the batch keeps its first n hosts. The zero test below
            // also protects the lookup of hosts[first], which may lie past the end for an empty
            // range.
            const auto n = static_cast<std::uint32_t>(count == 0 ? 0 : room_for_frames(count));
            if (n == 0)
                continue;
            const ElementId h = hub.hosts[first];
            push(Transit{t.to,
                         {Point::Kind::Host, h},
                         h,
                         0,
                         t.frame,
                         t.hops + 1,
                         t.switched,
                         t.to.id,
                         first,
                         n,
                         left_out});
            continue;
        }
        for (std::size_t i = seg.begin; i < seg.end; ++i) {
            // The skip test comes first, so the incoming socket neither takes room nor counts as a
            // drop.
            if (i == skip || !room_for_frame())
                continue;
            const Member &m = hub.members[i];
            push(Transit{t.to, m.far, m.id, 1 - m.end, t.frame, t.hops + 1, t.switched});
        }
    }
}

/* A batch of t.count hosts, each delivery counted as deliver() counts one. */
void Lan::deliver_to_hosts(std::unique_lock<std::mutex> &lock, const Transit &t) {
    const Tick now = host_kernel::now_ticks();
    // The per-instant count starts again whenever the clock has moved.
    if (now != instant_) {
        instant_ = now;
        delivered_in_instant_ = 0;
    }
    if (limit_hit_) {
        limit_drops_ += t.count;
        return;
    }
    std::size_t n = t.count;
    const std::uint64_t limit = limits_.frames_per_instant;
    if (delivered_in_instant_ + n > limit) {
        n = static_cast<std::size_t>(limit - delivered_in_instant_);
        delivered_in_instant_ = limit + 1; /* the copy that went past the limit */
        limit_hit_ = LimitHit{now, std::to_string(limit) + " frames delivered in one instant"};
        limit_drops_ += t.count - n;
    } else {
        delivered_in_instant_ += n;
    }
    if (n == 0)
        return;
    Hub &hub = hubs_.at(t.hub_id);
    /* the first n hosts of the batch: [first, end) less the one left out */
    std::size_t end = t.first + n;
    // If the left-out host lies inside the range, the range grows by one and that host's share is
    // cancelled. With first 2, n 3 and skip 3, the changes at 2, 3, 4 and 6 are +1, -1, +1 and -1,
    // so hosts 2, 4 and 5 get one each.
    if (t.skip < end) {
        ++end;
        hub.pending[t.skip] -= 1;
        hub.pending[t.skip + 1] += 1;
    }
    hub.pending[t.first] += 1;
    hub.pending[end] -= 1;
    if (!observer_)
        return;
    // Copied before unlocking, since set_observer may replace the member meanwhile. The lock is
    // retaken afterwards because drain expects to hold it.
    const Observer observer = observer_;
    lock.unlock();
    emit(observer, t, Fate::Delivered, n, now);
    lock.lock();
}

void Lan::deliver(std::unique_lock<std::mutex> &lock, Transit &t) {
    // Counts each frame taken off the queue, including those cut off or dropped below.
    carried_ += t.count > 0 ? t.count : 1;
    if (t.count > 0) {
        deliver_to_hosts(lock, t);
        return;
    }
    Fate fate = Fate::Delivered;
    bool to_gateway = false;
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
    if (t.unplugged) {
        fate = Fate::Unplugged; /* the wire was removed while the frame was on it */
    } else {
        switch (t.to.kind) {
        case Point::Kind::Port:
            // The link is asked at arrival, so a port that went down while the frame was on the
            // wire loses it.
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
            // Checked where a frame would be sent on, not at ports and hosts. With a budget of 2,
            // a frame with 1 hop is repeated with 2, and that copy is dropped at the next hub or
            // loop device.
            if (t.hops + 1 > hop_budget_) {
                ++hop_drops_;
                fate = Fate::HopBudget;
                break;
            }
            if (t.to.kind == Point::Kind::LoopDevice) {
                const Element &dev = elements_.at(t.to.id);
                // Sends the frame back along the wire it came in by. The device still exists, as
                // its removal would have marked the frame unplugged.
                if (room_for_frame())
                    push(Transit{t.to, dev.ends[1], t.to.id, 1, t.frame, t.hops + 1, t.switched});
                break;
            }
            flood(t);
            break;
        case Point::Kind::Host:
            if (auto it = elements_.find(t.to.id); it != elements_.end())
                ++it->second.stats.received;
            break;
        case Point::Kind::None:
            break;
        }
    }
    /* Unobserved, a frame that stays on the LAN needs no unlocking. */
    if (!observer_ && !to_gateway)
        return;
    if (observer_) {
        const Observer observer = observer_;
        lock.unlock();
        emit(observer, t, fate, 1, now);
    } else {
        lock.unlock();
    }
    if (!to_gateway) {
        lock.lock();
        return;
    }
    // Runs unlocked because the module's hook may transmit, which takes mutex_. t belongs to
    // drain, so its frame stays alive throughout.
    ports_.port_receive(t.to.id, *t.frame);
    const std::vector<int> out = ports_.switch_forward(t.to.id, *t.frame);
    lock.lock();
    for (const int q : out) {
        if (q < 1 || q > kMaxGatewayPorts || q == t.to.id || !ports_.link_up(q))
            continue;
        if (t.hops + 1 > hop_budget_) {
            ++hop_drops_;
            continue;
        }
        // Looked up after relocking, since the wiring may have changed while the gateway ran.
        std::optional<Transit> copy = leaving(q, t.hops + 1);
        if (!copy || !room_for_frame())
            continue; /* a switch floods only to ports with something on them */
        copy->frame = t.frame;
        // The mark travels with every copy hubs and loop devices make, so a frame that is switched
        // a second time is recognised and counted as storm traffic.
        copy->switched = true;
        ++wire_[q].tx;
        ++wire_[q].forwarded;
        if (t.switched)
            ++wire_[q].storm;
        push(std::move(*copy));
    }
}

void Lan::drain() {
    std::unique_lock lock(mutex_);
    // Frames queued by a delivery are handled in the same loop. Copies circling through hubs and
    // loop devices end because each carries one hop more, up to the budget.
    while (!queue_.empty()) {
        Transit t = queue_.pop_front();
        // Taken off before delivery, so the copies a frame produces can use its place in the
        // limit.
        queued_ -= t.count > 0 ? t.count : 1;
        deliver(lock, t);
    }
}

std::size_t Lan::queue_room() const {
    std::lock_guard lock(mutex_);
    return queue_.room();
}

std::size_t Lan::in_flight() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

std::optional<Tick> Lan::next_event() const {
    std::lock_guard lock(mutex_);
    if (schedule_.empty())
        return std::nullopt;
    return schedule_.front().at;
}

void Lan::run_events(Tick now) {
    {
        std::lock_guard lock(mutex_);
        /* The hosts due, each sending all it has due, in the order they were made. */
        due_.clear();
        while (!schedule_.empty() && schedule_.front().at <= now) {
            std::pop_heap(schedule_.begin(), schedule_.end(), later);
            due_.push_back(schedule_.back());
            schedule_.pop_back();
        }
        const auto by_id = [](const Due &a, const Due &b) { return a.id < b.id; };
        // The heap yields hosts by due time, so they are sorted by id when that order differs.
        if (!std::is_sorted(due_.begin(), due_.end(), by_id))
            std::sort(due_.begin(), due_.end(), by_id);
        for (const Due &d : due_) {
            const ElementId id = d.id;
            Element &e = *d.host;
            // Catches up after a long step: due at 100 with a period of 10, a host at tick 125
            // sends three frames and is next due at 130.
            while (e.next_send && *e.next_send <= now) {
                send_from_host(id, e, host_frame(e));
                if (e.host.period > 0)
                    *e.next_send += e.host.period;
                else
                    e.next_send.reset();
            }
            if (e.next_send) {
                schedule_.push_back(Due{*e.next_send, id, &e});
                std::push_heap(schedule_.begin(), schedule_.end(), later);
            }
        }
    }
    // Nothing is delivered until all due hosts have queued their frames, and drain needs the lock
    // released.
    drain();
}

void Lan::rebase(Tick old_now) {
    std::lock_guard lock(mutex_);
    for (auto &[id, e] : elements_)
        if (e.next_send)
            e.next_send = *e.next_send >= old_now ? *e.next_send - old_now : 0;
    queue_.clear();
    queued_ = 0;
    // The schedule still holds the old times, so it is rebuilt from the elements.
    reindex();
}

void Lan::reset_counters() {
    std::lock_guard lock(mutex_);
    wire_ = {};
    hop_drops_ = 0;
    carried_ = 0;
    limit_hit_.reset();
    limit_drops_ = 0;
    for (auto &[id, e] : elements_)
        e.stats = {};
    // Receipts not yet settled are cleared as well, or they would reappear in the next host_stats.
    for (auto &[id, hub] : hubs_)
        std::fill(hub.pending.begin(), hub.pending.end(), 0);
}

} // namespace sim
