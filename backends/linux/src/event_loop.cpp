/* event_loop.cpp - epoll, timerfd and the monotonic tick clock. */
#include "linux_backend/event_loop.hpp"

#include "host_kernel/timers.hpp"

#include <cerrno>
#include <ctime>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

namespace linux_backend {
namespace {

// Length of one tick in nanoseconds: 10,000,000 for the 10 ms tick.
constexpr std::int64_t kNsPerTick = 1'000'000'000 / HZ;
constexpr int kMaxEvents = 16;

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

EventLoop::EventLoop(std::function<void()> run_timers) : run_timers_(std::move(run_timers)) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    // Non-blocking, so that the draining loop in run() ends once the expirations are read instead
    // of hanging.
    timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd_ < 0) {
        // close may overwrite errno, so it is saved first. The destructor does not run when a
        // constructor throws, hence the close by hand.
        const int err = errno;
        ::close(epoll_fd_);
        throw std::system_error(err, std::generic_category(), "timerfd_create");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The timerfd has no entry in handlers_; run() recognises it by its descriptor.
    ev.data.fd = timer_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &ev);

    start_ns_ = monotonic_ns();
    // A local copy lets the clock callback capture the start time by value and not depend on this
    // object.
    const std::int64_t start = start_ns_;
    host_kernel::set_clock_source(
        [start] { return static_cast<host_kernel::Tick>((monotonic_ns() - start) / kNsPerTick); });
}

EventLoop::~EventLoop() {
    host_kernel::set_clock_source(nullptr);
    ::close(timer_fd_);
    ::close(epoll_fd_);
}

// Uses the same origin and rounding as the installed clock source, so both give the same tick.
std::uint64_t EventLoop::now_ticks() const {
    return static_cast<std::uint64_t>((monotonic_ns() - start_ns_) / kNsPerTick);
}

void EventLoop::watch(int fd, std::function<void()> on_ready) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    // Registration comes before the handler is stored: if it fails, for instance because fd is
    // already watched, the existing handlers stay as they were.
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_ctl add");
    handlers_[fd] = std::move(on_ready);
}

void EventLoop::unwatch(int fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    // run() looks handlers up per event, so an event already fetched for this descriptor is
    // skipped once its entry is gone.
    handlers_.erase(fd);
}

void EventLoop::arm_timer() {
    const auto next = host_kernel::next_timer_tick();
    if (next == armed_) /* most events move no timer: spare the system call */
        return;
    armed_ = next;
    itimerspec its{};
    // With no timer pending this stays all zero, which disarms the timerfd.
    if (next) {
        // An absolute time on the clock that start_ns_ came from: tick 250 at 10 ms is 2.5 s after
        // the start, however late this call runs.
        const std::int64_t at = start_ns_ + static_cast<std::int64_t>(*next) * kNsPerTick;
        its.it_value.tv_sec = at / 1'000'000'000;
        its.it_value.tv_nsec = at % 1'000'000'000;
        if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0)
            its.it_value.tv_nsec = 1; /* all zero would disarm it */
    }
    ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &its, nullptr);
}

void EventLoop::run() {
    running_ = true;
    run_timers_(); /* whatever start armed and is already due */
    arm_timer();
    epoll_event events[kMaxEvents];
    while (running_) {
        // Waits without a timeout, so kernel timers depend on the timerfd being armed before each
        // wait.
        const int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "epoll_wait");
        }
        // Testing running_ here lets a handler's stop() skip the rest of the batch.
        for (int i = 0; i < n && running_; i++) {
            const int fd = events[i].data.fd;
            if (fd == timer_fd_) {
                std::uint64_t expirations;
                // Reading clears the expiry; left unread, the descriptor would stay readable and
                // epoll_wait would return at once each time.
                while (::read(timer_fd_, &expirations, sizeof(expirations)) > 0) {
                }
                armed_.reset(); /* expired: whatever is next must be armed anew */
                continue;
            }
            const auto it = handlers_.find(fd);
            if (it != handlers_.end()) {
                auto handler = it->second; /* it may unwatch itself */
                handler();
            }
        }
        /* Timers due by now fire after every batch: a frame that shut a port
         * has armed the recovery timer, a control-file write moved one. */
        if (running_)
            run_timers_();
        // Comes after the timers have run, because they may have changed which expiry is next.
        arm_timer();
    }
}

} // namespace linux_backend
