/* event_loop.hpp - the one thread the module runs on: an epoll loop over the
 * ports' packet sockets, a timerfd for the kernel timers and whatever else the
 * daemon adds (control files, signals). Callbacks run one at a time, so the
 * module sees a single context at any moment, as on a uniprocessor gateway.
 *
 * The host kernel's tick clock is driven from CLOCK_MONOTONIC at HZ: jiffies
 * counts 10 ms steps since the loop was made (starting five minutes before
 * the 32-bit wrap, as the host kernel does). */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace linux_backend {

class EventLoop {
  public:
    /* Installs the monotonic clock as the host kernel's clock source. Throws
     * std::system_error when epoll or the timerfd cannot be made. */
    explicit EventLoop(std::function<void()> run_timers);
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    /* on_ready runs whenever fd is readable (or in error). */
    void watch(int fd, std::function<void()> on_ready);
    void unwatch(int fd);

    /* Serves events until stop(); after each one the due timers fire and the
     * timerfd is set to the next expiry. */
    void run();
    void stop() { running_ = false; }

    /* Ticks since the loop was made. */
    std::uint64_t now_ticks() const;

  private:
    void arm_timer();

    int epoll_fd_ = -1;
    int timer_fd_ = -1;
    std::int64_t start_ns_ = 0;
    bool running_ = false;
    std::optional<std::uint64_t> armed_; /* tick the timerfd is set for */
    std::function<void()> run_timers_;
    std::map<int, std::function<void()>> handlers_;
};

} // namespace linux_backend
