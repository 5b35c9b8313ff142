/* hold.cpp - the hold points: a registry of live Holds that the platform
 * calls consult. */
#include "context_internal.hpp"

#include "host_kernel/hold.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace host_kernel {

struct Hold::State {
    HoldAt at;
    Match match;
    unsigned nth;
    bool stop;
    unsigned seen = 0;
    bool reached = false;
    bool released = false;
};

namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Hold::State *> holds;
};

Registry &reg() {
    static Registry r;
    return r;
}

/* Live Holds: the points cost one load while there are none. */
std::atomic<unsigned> g_live{0};

} // namespace

Hold::Hold(HoldAt at, Match match, unsigned nth, bool stop)
    : state_(new State{at, std::move(match), nth == 0 ? 1 : nth, stop}) {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    r.holds.push_back(state_);
    g_live.fetch_add(1);
}

Hold::~Hold() {
    Registry &r = reg();
    {
        std::lock_guard lock(r.mutex);
        state_->released = true;
        r.changed.notify_all();
    }
    /* A held thread leaves only when it has seen the release: wait for it. */
    std::unique_lock lock(r.mutex);
    r.changed.wait(lock,
                   [&] { return !state_->reached || !state_->stop || state_->match == nullptr; });
    r.holds.erase(std::remove(r.holds.begin(), r.holds.end(), state_), r.holds.end());
    g_live.fetch_sub(1);
    delete state_;
}

bool Hold::wait_held(std::chrono::milliseconds limit) {
    Registry &r = reg();
    std::unique_lock lock(r.mutex);
    return r.changed.wait_for(lock, limit, [&] { return state_->reached; });
}

bool Hold::held() const {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    return state_->reached;
}

void Hold::release() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    state_->released = true;
    r.changed.notify_all();
}

namespace detail {

void hold_point(HoldAt at) {
    if (g_live.load() == 0)
        return;
    Registry &r = reg();
    std::unique_lock lock(r.mutex);
    const Context here = current_context();
    for (Hold::State *s : r.holds) {
        if (s->at != at || s->reached || s->released || !s->match(here) || ++s->seen < s->nth)
            continue;
        s->reached = true;
        r.changed.notify_all();
        if (s->stop && at != HoldAt::SyncWait) {
            r.changed.wait(lock, [&] { return s->released; });
            s->match = nullptr; /* tells the destructor this thread has left */
            r.changed.notify_all();
        }
        return;
    }
}

} // namespace detail
} // namespace host_kernel
