/* link_monitor.hpp - the kernel's link events (rtnetlink RTM_NEWLINK and
 * RTM_DELLINK) for the event loop: an interface that appears, changes
 * (flags, name) or goes (deleted, or moved to another namespace). */
#pragma once

#include <functional>
#include <string>

struct mnl_socket;

namespace linux_backend {

struct LinkEvent {
    enum class Kind { NewOrChanged, Deleted };
    Kind kind = Kind::NewOrChanged;
    int ifindex = 0;
    std::string name;   /* empty when the message carries none */
    unsigned flags = 0; /* IFF_* */
    /* Netlink port of the request that caused it, as the kernel reports it:
     * 0 for the kernel itself and for ioctl callers, who stay unknown. */
    unsigned sender = 0;
};

class LinkMonitor {
  public:
    /* Subscribes to the link group. Throws std::system_error on failure. */
    LinkMonitor();
    ~LinkMonitor();
    LinkMonitor(const LinkMonitor &) = delete;
    LinkMonitor &operator=(const LinkMonitor &) = delete;

    int fd() const;
    /* Hands every event waiting on fd() to `on_event`. False when the kernel
     * dropped events (the socket overflowed): the caller must look at its
     * interfaces afresh. */
    bool read(const std::function<void(const LinkEvent &)> &on_event);

  private:
    mnl_socket *nl_ = nullptr;
};

} // namespace linux_backend
