/* netif.cpp - interface ioctls on a datagram socket. */
#include "linux_backend/netif.hpp"

#include <cerrno>
#include <cstring>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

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

/* The MII request lives in the ifreq's data union, as the kernel expects. */
mii_ioctl_data *mii_of(ifreq &ifr) {
    return reinterpret_cast<mii_ioctl_data *>(&ifr.ifr_ifru);
}

} // namespace

// Throws instead of storing a bad descriptor, so the methods can use fd_ without testing it. The
// socket carries no traffic; it only gives the ioctls something to act on.
InterfaceControl::InterfaceControl() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "socket for interface control");
}

InterfaceControl::~InterfaceControl() {
    if (fd_ >= 0)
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

int InterfaceControl::hardware_address(std::string_view name, MacAddress &mac) const {
    ifreq ifr;
    if (!named(ifr, name))
        return ENODEV;
    if (::ioctl(fd_, SIOCGIFHWADDR, &ifr) < 0)
        return errno;
    std::memcpy(mac.data(), ifr.ifr_hwaddr.sa_data, mac.size());
    return 0;
}

int InterfaceControl::is_up(std::string_view name, bool &up) const {
    ifreq ifr;
    if (!named(ifr, name))
        return ENODEV;
    if (::ioctl(fd_, SIOCGIFFLAGS, &ifr) < 0)
        return errno;
    // This is the administrative state; an interface without a cable can still be up.
    up = (ifr.ifr_flags & IFF_UP) != 0;
    return 0;
}

int InterfaceControl::set_up(std::string_view name, bool up) const {
    ifreq ifr;
    if (!named(ifr, name))
        return ENODEV;
    if (::ioctl(fd_, SIOCGIFFLAGS, &ifr) < 0)
        return errno;
    // The flags are read, changed in one bit and written back so that the others survive: 0x1002
    // becomes 0x1003 for up. If nothing changes, the write is skipped, so asking for the present
    // state needs no privilege.
    const short flags = ifr.ifr_flags;
    ifr.ifr_flags = static_cast<short>(up ? (flags | IFF_UP) : (flags & ~IFF_UP));
    if (ifr.ifr_flags == flags)
        return 0;
    if (::ioctl(fd_, SIOCSIFFLAGS, &ifr) < 0)
        return errno;
    return 0;
}

int InterfaceControl::mii_phy(std::string_view name, u16 &phy) const {
    ifreq ifr;
    if (!named(ifr, name))
        return ENODEV;
    if (::ioctl(fd_, SIOCGMIIPHY, &ifr) < 0)
        return errno;
    phy = mii_of(ifr)->phy_id;
    return 0;
}

int InterfaceControl::mii_read(std::string_view name, u16 phy, u16 reg, u16 &value) const {
    ifreq ifr;
    if (!named(ifr, name))
        return ENODEV;
    // Filled in after named(), which clears the whole request.
    mii_of(ifr)->phy_id = phy;
    mii_of(ifr)->reg_num = reg;
    if (::ioctl(fd_, SIOCGMIIREG, &ifr) < 0)
        return errno;
    value = mii_of(ifr)->val_out;
    return 0;
}

int InterfaceControl::mii_write(std::string_view name, u16 phy, u16 reg, u16 value) const {
    ifreq ifr;
    if (!named(ifr, name))
        return ENODEV;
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

// Returns a copy, since a later strerror() call may overwrite the text.
std::string errno_text(int err) {
    return std::strerror(err);
}

} // namespace linux_backend
