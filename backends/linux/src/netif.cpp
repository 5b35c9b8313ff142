/* netif.cpp - interface ioctls on a datagram socket, by index, and the
 * administrative state through rtnetlink. */
#include "linux_backend/netif.hpp"

#include <cerrno>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/mii.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace linux_backend {
namespace {

/* An ifreq naming the interface; false when the name does not fit. */
bool named(ifreq &ifr, std::string_view name) {
    std::memset(&ifr, 0, sizeof(ifr));
    // A name needs room for its closing zero, which the memset has already put there. With the
    // usual 16-byte field, 15 characters fit; a longer name is refused, as cutting it could name
    // another interface.
    if (name.empty() || name.size() >= sizeof(ifr.ifr_name))
        return false;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    return true;
}

/* An ifreq naming the interface that has `ifindex` now; 0 or the errno. */
int by_index(int fd, ifreq &ifr, int ifindex) {
    std::memset(&ifr, 0, sizeof(ifr));
    if (ifindex <= 0)
        return ENODEV;
    ifr.ifr_ifindex = ifindex;
    if (::ioctl(fd, SIOCGIFNAME, &ifr) < 0)
        return errno;
    return 0;
}

/* The MII request lives in the ifreq's data union, as the kernel expects. */
mii_ioctl_data *mii_of(ifreq &ifr) {
    return reinterpret_cast<mii_ioctl_data *>(&ifr.ifr_ifru);
}

} // namespace

InterfaceControl::InterfaceControl() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "socket for interface control");
    nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (nl_ == nullptr || mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
        const int err = errno;
        if (nl_ != nullptr)
            mnl_socket_close(nl_);
        ::close(fd_);
        throw std::system_error(err, std::generic_category(), "rtnetlink socket");
    }
}

InterfaceControl::~InterfaceControl() {
    mnl_socket_close(nl_);
    ::close(fd_);
}

// Like its sister methods, returns 0 or an errno value and sets the output only on success. A name
// that does not fit gives ENODEV, as an unknown interface would.
int InterfaceControl::index(std::string_view name, int &ifindex) const {
    ifreq ifr;
    if (!named(ifr, name))
        return ENODEV;
    if (::ioctl(fd_, SIOCGIFINDEX, &ifr) < 0)
        return errno;
    ifindex = ifr.ifr_ifindex;
    return 0;
}

int InterfaceControl::name(int ifindex, std::string &name) const {
    ifreq ifr;
    if (int err = by_index(fd_, ifr, ifindex); err != 0)
        return err;
    name.assign(ifr.ifr_name, ::strnlen(ifr.ifr_name, sizeof(ifr.ifr_name)));
    return 0;
}

int InterfaceControl::hardware_address(int ifindex, MacAddress &mac) const {
    ifreq ifr;
    if (int err = by_index(fd_, ifr, ifindex); err != 0)
        return err;
    if (::ioctl(fd_, SIOCGIFHWADDR, &ifr) < 0)
        return errno;
    std::memcpy(mac.data(), ifr.ifr_hwaddr.sa_data, mac.size());
    return 0;
}

int InterfaceControl::is_up(int ifindex, bool &up) const {
    ifreq ifr;
    if (int err = by_index(fd_, ifr, ifindex); err != 0)
        return err;
    if (::ioctl(fd_, SIOCGIFFLAGS, &ifr) < 0)
        return errno;
    up = (ifr.ifr_flags & IFF_UP) != 0;
    return 0;
}

int InterfaceControl::set_up(int ifindex, bool up) {
    if (ifindex <= 0)
        return ENODEV;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_NEWLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = ++seq_;
    auto *ifm = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_family = AF_UNSPEC;
    ifm->ifi_index = ifindex;
    ifm->ifi_change = IFF_UP;
    ifm->ifi_flags = up ? IFF_UP : 0;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0)
        return errno;
    const unsigned portid = mnl_socket_get_portid(nl_);
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
        if (n < 0)
            return errno == EINTR ? EIO : errno;
        const int r =
            mnl_cb_run(buf.data(), static_cast<size_t>(n), seq_, portid, nullptr, nullptr);
        if (r == MNL_CB_STOP)
            return 0; /* the acknowledgement */
        if (r == MNL_CB_ERROR)
            return errno != 0 ? errno : EIO;
        /* MNL_CB_OK: something else came first; read on. */
    }
}

int InterfaceControl::mii_phy(int ifindex, u16 &phy) const {
    ifreq ifr;
    if (int err = by_index(fd_, ifr, ifindex); err != 0)
        return err;
    if (::ioctl(fd_, SIOCGMIIPHY, &ifr) < 0)
        return errno;
    phy = mii_of(ifr)->phy_id;
    return 0;
}

int InterfaceControl::mii_read(int ifindex, u16 phy, u16 reg, u16 &value) const {
    ifreq ifr;
    if (int err = by_index(fd_, ifr, ifindex); err != 0)
        return err;
    mii_of(ifr)->phy_id = phy;
    mii_of(ifr)->reg_num = reg;
    if (::ioctl(fd_, SIOCGMIIREG, &ifr) < 0)
        return errno;
    value = mii_of(ifr)->val_out;
    return 0;
}

int InterfaceControl::mii_write(int ifindex, u16 phy, u16 reg, u16 value) const {
    ifreq ifr;
    if (int err = by_index(fd_, ifr, ifindex); err != 0)
        return err;
    mii_of(ifr)->phy_id = phy;
    mii_of(ifr)->reg_num = reg;
    mii_of(ifr)->val_in = value;
    if (::ioctl(fd_, SIOCSMIIREG, &ifr) < 0)
        return errno;
    return 0;
}

bool interface_exists(std::string_view name) {
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    // A string_view need not end in a zero, but if_nametoindex() needs one, hence the copy. Valid
    // indexes start at 1, so 0 means not found.
    const std::string n(name);
    return ::if_nametoindex(n.c_str()) != 0;
}

unsigned long long current_netns() {
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0)
        return 0;
    return static_cast<unsigned long long>(st.st_ino);
}

// Returns a copy, since a later strerror() call may overwrite the text.
std::string errno_text(int err) {
    return std::strerror(err);
}

} // namespace linux_backend
