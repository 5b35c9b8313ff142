/* link_monitor.cpp - an rtnetlink socket on the link multicast group. */
#include "linux_backend/link_monitor.hpp"

#include <cerrno>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <system_error>
#include <vector>

namespace linux_backend {
namespace {

constexpr int kReceiveBuffer = 1024 * 1024; /* a burst of link changes fits */

// Carries the caller's callback through libmnl's untyped data pointer; it lives as long as one
// read call.
struct Context {
    const std::function<void(const LinkEvent &)> *on_event;
};

// Stores a pointer into the receive buffer, not a copy, so the name must be used before the next
// receive overwrites it. The check for a terminated string comes first, because the name is later
// read as a C string.
int on_attr(const nlattr *attr, void *data) {
    if (mnl_attr_get_type(attr) == IFLA_IFNAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0)
        *static_cast<const char **>(data) = mnl_attr_get_str(attr);
    return MNL_CB_OK;
}

int on_message(const nlmsghdr *nlh, void *data) {
    if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK)
        return MNL_CB_OK;
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg))
        return MNL_CB_OK; /* too short to be a link message: passed over */
    const auto *ifm = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
    const char *name = nullptr;
    mnl_attr_parse(nlh, sizeof(ifinfomsg), on_attr, &name);
    LinkEvent ev;
    ev.kind =
        nlh->nlmsg_type == RTM_DELLINK ? LinkEvent::Kind::Deleted : LinkEvent::Kind::NewOrChanged;
    ev.ifindex = ifm->ifi_index;
    // A message without a usable name gives an empty one, which Gateway::link_event does not take
    // for a rename.
    ev.name = name ? name : "";
    ev.flags = ifm->ifi_flags;
    ev.sender = nlh->nlmsg_pid;
    (*static_cast<Context *>(data)->on_event)(ev);
    return MNL_CB_OK;
}

} // namespace

LinkMonitor::LinkMonitor() {
    nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (nl_ == nullptr)
        throw std::system_error(errno, std::generic_category(), "rtnetlink socket");
    const int fd = mnl_socket_get_fd(nl_);
    // The forced size may exceed the system's limit but needs privilege; without it the plain
    // option asks for the same size and the kernel caps it.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof(int)) < 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(int));
    if (mnl_socket_bind(nl_, RTMGRP_LINK, MNL_SOCKET_AUTOPID) < 0) {
        // Saved first, since closing may change errno. The destructor does not run when a
        // constructor throws, so the socket is closed here.
        const int err = errno;
        mnl_socket_close(nl_);
        throw std::system_error(err, std::generic_category(), "rtnetlink link group");
    }
}

LinkMonitor::~LinkMonitor() {
    mnl_socket_close(nl_);
}

int LinkMonitor::fd() const {
    return mnl_socket_get_fd(nl_);
}

// Drains the non-blocking socket, calling back for each link message. False means the kernel
// dropped events on the way: the caller must then look at the interfaces itself, as link_events
// does with resync_links.
bool LinkMonitor::read(const std::function<void(const LinkEvent &)> &on_event) {
    std::vector<char> buf(32768); /* a message of every link fits */
    Context ctx{&on_event};
    bool complete = true;
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
        if (n == 0)
            return complete;
        if (n < 0) {
            if (errno == ENOBUFS) {
                complete = false; /* events were lost; the socket reads on */
                continue;
            }
            return complete; /* EAGAIN: all read */
        }
        /* Notifications carry no sequence number nor our port: check neither. */
        mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, 0, on_message, &ctx);
    }
}

} // namespace linux_backend
