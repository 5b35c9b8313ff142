/* lan.hpp - the small LAN around the simulated gateway.
 *
 * Elements, each with an id, added and removed at any time:
 *   cable        between two attach points (gateway ports or hubs);
 *   loop device  on one attach point: returns every frame it gets;
 *   hub          an unmanaged switch: floods every frame to all its other
 *                members (gateway ports, hosts, loop devices, other hubs);
 *   host         on one attach point: sends broadcasts or foreign probes at a
 *                period, or frames on demand, and counts what reaches it.
 * A gateway port takes one element; a hub any number.
 *
 * Delivery. A frame on a wire is an event of the current tick: it is queued
 * when sent and delivered in the order sent once the sender returns (after the
 * timer handler or receive hook that sent it, or at once for frames the host
 * side sends). A frame needs a powered-up PHY at both gateway ends: a port
 * whose PHY is down neither sends nor receives (dropped, counted).
 *
 * Hop budget: each hub a frame is flooded through and each loop device that
 * returns it is one hop; a frame that would take hop budget + 1 is dropped and
 * counted. The default budget is 8, so one frame sent into a LAN whose hubs
 * have at most k other members each yields at most k^8 copies: a storm stays
 * bounded.
 *
 * The gateway's own switch (off unless the gateway switches between LAN
 * ports): a frame that reaches a port is also sent on out of the ports the
 * gateway names, one hop more, like a hub's flood.
 *
 * Hard limits: a flood the hop budget does not stop (hubs joined by parallel
 * cables multiply every frame) is cut off at LanLimits: frames in flight at
 * once, and frames delivered in one instant. Past either the LAN drops every
 * further copy, counts it, and limit_hit() says which limit and when, for
 * the embedding to stop the run; nothing is thrown from inside a delivery.
 */
#pragma once

#include "sim/frames.hpp"

#include "host_kernel/timers.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

using host_kernel::Tick;
using ElementId = int;

constexpr unsigned kDefaultHopBudget = 8;
constexpr int kMaxGatewayPorts = 8;

/* Where an element is plugged in. */
struct Attach {
    enum class Kind { Port, Hub } kind;
    int id; /* LAN port number, or the hub's element id */
    static Attach port(int lan_port) { return {Kind::Port, lan_port}; }
    static Attach hub(ElementId hub) { return {Kind::Hub, hub}; }
    bool operator==(const Attach &) const = default;
};

/* One end of a wire, as an observer sees it. */
struct Point {
    enum class Kind { None, Port, Hub, LoopDevice, Host } kind = Kind::None;
    int id = 0; /* LAN port number or element id */
    bool operator==(const Point &) const = default;
};
std::string point_text(const Point &p); /* "port 2", "hub 5", ... */

enum class Fate {
    Delivered,
    DarkPort,  /* the gateway port at either end has its PHY powered down */
    HopBudget, /* dropped: the frame used up its hops */
    Unplugged, /* nothing is plugged into the sending port */
};

/* One frame on one wire. from.kind == Port: the gateway sent it on that port;
 * to.kind == Port: it arrived at that port. from None: injected at the port. */
struct FrameEvent {
    Tick tick;
    u32 when; /* jiffies */
    Point from;
    Point to;
    std::span<const u8> frame;
    unsigned hops;
    Fate fate;
    /* Deliveries this event stands for: 1, unless the observer asked for the
     * deliveries to hosts in batches (set_observer); then the consecutive
     * copies of one flood that reach hosts of one hub are one event, `to`
     * the first of those hosts. */
    std::size_t copies = 1;
};

struct HostConfig {
    enum class Sends { Broadcast, ForeignProbe, Nothing };
    Mac mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
    Sends sends = Sends::Broadcast;
    Tick period = 0;              /* ticks between sends; 0: no periodic sends */
    Tick first = 0;               /* ticks until the first send; 0: one period. With period 0
                                     and first > 0: that one send only */
    u16 ethertype = 0;            /* 0: ARP for broadcasts, 0xFFFA for probes */
    u8 port_bit = 0x01;           /* foreign probes */
    std::size_t payload_len = 46; /* broadcasts; the first 4 bytes count up */
};

struct HostStats {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};

/* Per gateway port, as the wire sees it. */
struct PortWireCounters {
    std::uint64_t tx = 0;           /* left the port onto a wire */
    std::uint64_t tx_dark = 0;      /* not sent: PHY powered down */
    std::uint64_t tx_unplugged = 0; /* not sent: nothing plugged in */
    std::uint64_t rx = 0;           /* arrived and handed to the driver */
    std::uint64_t rx_dark = 0;      /* arrived at a powered-down PHY: lost */
    std::uint64_t forwarded = 0;    /* sent on by the gateway's switch from another port */
    std::uint64_t storm = 0;        /* of those, frames it had forwarded before: a loop */
};

struct LanLimits {
    std::size_t frames_in_flight = 1u << 18;
    std::uint64_t frames_per_instant = 1u << 20;
};

struct LimitHit {
    Tick when;
    std::string what; /* "4194304 frames delivered in one instant" */
};

/* What the LAN needs of the gateway's ports. */
class GatewayPorts {
  public:
    virtual ~GatewayPorts() = default;
    virtual int port_count() const = 0;
    virtual bool link_up(int lan_port) const = 0;
    /* A frame reached the port's PHY, which is up. Returns the hook's result. */
    virtual u32 port_receive(int lan_port, std::span<const u8> frame) = 0;
    /* The LAN ports the gateway's own switch forwards a frame that came in
     * on `lan_port` to (none unless it switches between LAN ports). */
    virtual std::vector<int> switch_forward(int /*lan_port*/, std::span<const u8> /*frame*/) {
        return {};
    }
};

/* The bytes of a frame on the LAN, shared by every copy of it in flight: a
 * counted reference to a buffer of the LAN's pool, which takes the buffer
 * back (its room kept) when the last reference goes. A flood of copies of one
 * frame holds one buffer, and a frame on a wire costs no allocation once the
 * pool has buffers to lend. */
class FramePool;
class FrameRef {
  public:
    FrameRef() = default;
    FrameRef(const FrameRef &o) : buf_(o.buf_) { retain(); }
    FrameRef(FrameRef &&o) noexcept : buf_(o.buf_) { o.buf_ = nullptr; }
    FrameRef &operator=(const FrameRef &o) {
        if (this != &o) {
            FrameRef copy(o);
            swap(copy);
        }
        return *this;
    }
    FrameRef &operator=(FrameRef &&o) noexcept {
        FrameRef moved(std::move(o));
        swap(moved);
        return *this;
    }
    ~FrameRef() { release(); }
    void swap(FrameRef &o) noexcept { std::swap(buf_, o.buf_); }

    explicit operator bool() const { return buf_ != nullptr; }
    const Bytes &operator*() const;
    const Bytes *operator->() const { return &**this; }
    /* References to the buffer, this one included (0 when empty). */
    long use_count() const;
    /* The bytes for writing: only while this is the only reference. */
    Bytes &unique_bytes();

  private:
    friend class FramePool;
    struct Buffer;
    explicit FrameRef(Buffer *b) : buf_(b) {}
    void retain();
    void release();
    Buffer *buf_ = nullptr;
};

class FramePool {
  public:
    FramePool() = default;
    FramePool(const FramePool &) = delete;
    FramePool &operator=(const FramePool &) = delete;
    ~FramePool();
    /* A buffer holding `bytes`, its only reference. */
    FrameRef make(std::span<const u8> bytes);
    FrameRef make(Bytes &&bytes);
    /* Buffers waiting to be lent (at most kMaxSpare). */
    std::size_t spare() const;
    /* Buffers lent out and not yet back. */
    std::size_t lent() const;
    static constexpr std::size_t kMaxSpare = 64;
    /* A buffer whose room grew past this goes back to the heap instead of the
     * pool, so that one long frame does not keep its room lent forever. */
    static constexpr std::size_t kMaxSpareRoom = 2048;

  private:
    friend class FrameRef;
    FrameRef::Buffer *take();
    void put(FrameRef::Buffer *b);
    mutable std::mutex mutex_;
    std::vector<FrameRef::Buffer *> spare_;
    std::size_t lent_ = 0;
};

class Lan {
  public:
    explicit Lan(GatewayPorts &ports);

    ElementId cable(Attach a, Attach b);
    ElementId loop_device(Attach at);
    ElementId hub();
    ElementId host(Attach at, HostConfig config = {});
    /* Removing a hub removes every element plugged into it. */
    void remove(ElementId id);
    void clear();
    std::optional<ElementId> plugged_into(int lan_port) const;

    void host_send(ElementId host, std::span<const u8> frame);
    HostStats host_stats(ElementId host) const;

    void set_limits(const LanLimits &limits);
    /* The first limit reached since the last reset_counters(), if any. */
    std::optional<LimitHit> limit_hit() const;
    std::uint64_t limit_drops() const;

    void set_hop_budget(unsigned hops);
    unsigned hop_budget() const;
    /* The pool of frame buffers (for a test: what it holds stays bounded). */
    const FramePool &frame_pool() const { return pool_; }
    /* Slots the wire queue holds, in use or not (for a test: a flood's room
     * goes back once it has drained). */
    std::size_t queue_room() const;
    static constexpr std::size_t kQueueSlotsKept = 1024;
    std::uint64_t hop_budget_drops() const;
    PortWireCounters port_counters(int lan_port) const;
    /* Frames that came to the end of a wire since the last reset_counters():
     * delivered, lost at a dark port, dropped at the hop budget or cut off,
     * to the gateway, hosts, hubs and loop devices alike, injected frames
     * included. The work the LAN did, whatever became of it. */
    std::uint64_t frames_carried() const;

    /* Called for every frame on every wire, outside the LAN's lock. With
     * each_host_delivery false, the copies of a flood reaching a hub's hosts
     * one after another come as one event (FrameEvent::copies): for an
     * observer that does nothing per frame a host receives. */
    void set_observer(std::function<void(const FrameEvent &)> observer,
                      bool each_host_delivery = true);

    /* ---- the gateway's side ---- */
    /* The gateway sends `frame` on port p. */
    void transmit(int lan_port, Bytes frame);
    void transmit(int lan_port, std::span<const u8> frame);
    /* A frame arrives at port p from outside the modelled LAN, delivered at
     * once: the hook's result, or nothing when the port's PHY is down. */
    std::optional<u32> inject(int lan_port, std::span<const u8> frame);
    /* Deliver every queued frame, and what those deliveries send, in order. */
    void drain();
    std::size_t in_flight() const;
    /* Host schedules. */
    std::optional<Tick> next_event() const;
    void run_events(Tick now);
    /* The clock went back to 0 from `old_now`: keep each host's schedule. */
    void rebase(Tick old_now);
    void reset_counters();

  private:
    enum class Kind { Cable, LoopDevice, Hub, Host };
    struct Element {
        Kind kind;
        std::array<Point, 2> ends; /* cable: both ends; device or host: [0] itself, [1] attach */
        HostConfig host;
        HostStats stats;
        std::optional<Tick> next_send;
        std::uint32_t sequence = 0;
        /* A host's last frame, rewritten for the next send once no copy of
         * it is queued any more (copies are made and dropped under mutex_). */
        FrameRef frame;
    };
    /* One socket of a hub: the element plugged in, its end there, and
     * where a frame into the socket arrives (the element's other end). */
    struct Member {
        ElementId id;
        int end;
        int host = -1; /* a host's socket: its index in Hub::hosts */
        Point far{};
    };
    /* A hub's sockets in the order they were plugged in (element id, then
     * end), and the frames its hosts received and are not yet counted in
     * their stats: received[i] is the sum of pending[0..i]. */
    /* Sockets [begin, end) of a hub: one that is not a host's, or a run of
     * hosts' sockets, hosts[host_first] onwards. */
    struct Segment {
        std::size_t begin, end;
        int host_first = -1;
    };
    struct Hub {
        std::vector<Member> members;
        std::vector<Segment> segments;
        std::vector<ElementId> hosts;
        std::vector<std::int64_t> pending; /* hosts.size() + 1 */
    };
    using Shared = FrameRef;
    static constexpr std::uint32_t kNoSkip = static_cast<std::uint32_t>(-1);
    /* A frame on a wire, or (count > 0) one frame flooded by hub `hub_id`
     * to `count` of its hosts: hosts[first] onwards, leaving out
     * hosts[skip] (the sender, when it sits inside the run). */
    struct Transit {
        Point from;
        Point to;
        ElementId via;  /* the wire; -1 for an injected frame */
        int arrive_end; /* which end of `via` the frame arrives at */
        Shared frame;
        unsigned hops;
        bool switched = false; /* the gateway's switch forwarded it (or the frame it copies) */
        ElementId hub_id = 0;
        std::uint32_t first = 0;
        std::uint32_t count = 0;
        std::uint32_t skip = kNoSkip;
        bool unplugged = false; /* `via` was removed while the frame was on it */
    };
    /* The frames waiting for delivery, oldest first, in a ring of slots (a
     * power of two of them) that doubles when it is full: a flood takes room
     * as it grows, and once the queue is empty again the room past
     * kKeptSlots goes back. */
    class TransitQueue {
      public:
        bool empty() const { return count_ == 0; }
        void push_back(Transit &&t);
        Transit pop_front();
        void clear();
        template <class F> void for_each(F f) {
            for (std::size_t i = 0; i < count_; ++i)
                f(slots_[(head_ + i) & (slots_.size() - 1)]);
        }
        std::size_t room() const { return slots_.size(); }
        static constexpr std::size_t kFirstSlots = 64;
        static constexpr std::size_t kKeptSlots = kQueueSlotsKept;

      private:
        void grow();
        void shrink();
        std::vector<Transit> slots_; /* empty or a power of two */
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };
    using Observer = std::function<void(const FrameEvent &)>;

    Point point_of(Attach at) const;
    /* Under mutex_: the wire on gateway port p, as a transit leaving it
     * (frame still empty), if something is plugged in there. */
    std::optional<Transit> leaving(int lan_port, unsigned hops) const;
    void check_free(Attach at) const;
    ElementId add(Element e);
    Shared host_frame(Element &h);
    void send_from_host(ElementId id, Element &h, Shared frame);
    /* `now`: the tick the delivery happens in (the clock is the virtual one). */
    void emit(const Observer &observer, const Transit &t, Fate fate, std::size_t copies, Tick now);
    /* A frame leaving gateway port p: on the wire, or dropped and counted. */
    template <class MakeFrame> void transmit_with(int lan_port, MakeFrame &&make);
    /* Called with `lock` held on mutex_; may unlock it, returns with it held. */
    void deliver(std::unique_lock<std::mutex> &lock, Transit &t);
    void deliver_to_hosts(std::unique_lock<std::mutex> &lock, const Transit &t);
    void flood(const Transit &t);
    void push(Transit &&t);
    /* Under mutex_: the hub index, host counts and schedule after a change
     * of the elements; flushes the hosts' pending counts first. */
    void settle_hosts();
    void reindex();
    void split_batches();

    GatewayPorts &ports_;
    /* Declared before everything holding a FrameRef: destroyed after them. */
    FramePool pool_;
    mutable std::mutex mutex_;
    std::map<ElementId, Element> elements_;
    std::map<ElementId, Hub> hubs_;
    std::array<ElementId, kMaxGatewayPorts + 1> on_port_{}; /* 0: nothing plugged in */
    /* A host with a send due at `at`; the element stays put until
     * reindex() rebuilds the schedule. */
    struct Due {
        Tick at;
        ElementId id;
        Element *host;
    };
    /* Hosts by the tick of their next send: a heap, the earliest (then the
     * oldest host) on top, so a send reschedules without allocating. */
    std::vector<Due> schedule_;
    std::vector<Due> due_; /* run_events' room */
    static bool later(const Due &a, const Due &b) {
        return a.at != b.at ? a.at > b.at : a.id > b.id;
    }
    ElementId next_id_ = 1;
    TransitQueue queue_;
    std::size_t queued_ = 0; /* frames in queue_, a batch counting each host */
    unsigned hop_budget_ = kDefaultHopBudget;
    std::uint64_t hop_drops_ = 0;
    std::uint64_t carried_ = 0;
    LanLimits limits_{};
    std::optional<LimitHit> limit_hit_;
    std::uint64_t limit_drops_ = 0;
    Tick instant_ = 0; /* the instant delivered_in_instant_ counts */
    std::uint64_t delivered_in_instant_ = 0;
    /* Under mutex_: room for n more frames in flight: how many fit before the
     * limit is hit (then the rest are dropped and counted). */
    std::size_t room_for_frames(std::size_t n);
    bool room_for_frame() { return room_for_frames(1) == 1; }
    std::array<PortWireCounters, kMaxGatewayPorts + 1> wire_{};
    Observer observer_;
    bool each_host_delivery_ = true;
};

} // namespace sim
