/* netif.hpp - what the backend does to a network interface by its name:
 * index, hardware address, administrative up/down, and the kernel's MII
 * ioctls (SIOCGMIIPHY, SIOCGMIIREG, SIOCSMIIREG) that reach a real PHY.
 * Every call returns 0 or the errno of the failure. */
#pragma once

#include "linux_backend/config.hpp"

#include <string>
#include <string_view>

namespace linux_backend {

class InterfaceControl {
  public:
    InterfaceControl(); /* throws std::system_error when no socket can be had */
    ~InterfaceControl();
    InterfaceControl(const InterfaceControl &) = delete;
    InterfaceControl &operator=(const InterfaceControl &) = delete;

    int index(std::string_view name, int &ifindex) const;
    int hardware_address(std::string_view name, MacAddress &mac) const;
    int is_up(std::string_view name, bool &up) const;
    /* Sets or clears IFF_UP, leaving the other flags as they are. */
    int set_up(std::string_view name, bool up) const;

    int mii_phy(std::string_view name, u16 &phy) const;
    int mii_read(std::string_view name, u16 phy, u16 reg, u16 &value) const;
    int mii_write(std::string_view name, u16 phy, u16 reg, u16 value) const;

  private:
    int fd_ = -1;
};

bool interface_exists(std::string_view name);
/* "No such device" and the like, for a log line. */
std::string errno_text(int err);

} // namespace linux_backend
