/* netif.hpp - what the backend does to a network interface, by its index:
 * name, hardware address, administrative up/down (through rtnetlink, by
 * index), and the kernel's MII ioctls (SIOCGMIIPHY, SIOCGMIIREG,
 * SIOCSMIIREG) that reach a real PHY. An interface renamed meanwhile is
 * still the one meant; one deleted answers ENODEV. Every call returns 0 or
 * the errno of the failure. */
#pragma once

#include "linux_backend/config.hpp"

#include <string>
#include <string_view>

struct mnl_socket;

namespace linux_backend {

class InterfaceControl {
  public:
    InterfaceControl(); /* throws std::system_error when no socket can be had */
    ~InterfaceControl();
    InterfaceControl(const InterfaceControl &) = delete;
    InterfaceControl &operator=(const InterfaceControl &) = delete;

    int index(std::string_view name, int &ifindex) const;
    int name(int ifindex, std::string &name) const;
    int hardware_address(int ifindex, MacAddress &mac) const;
    int is_up(int ifindex, bool &up) const;
    /* Sets or clears IFF_UP, leaving the other flags as they are. */
    int set_up(int ifindex, bool up);

    int mii_phy(int ifindex, u16 &phy) const;
    int mii_read(int ifindex, u16 phy, u16 reg, u16 &value) const;
    int mii_write(int ifindex, u16 phy, u16 reg, u16 value) const;

  private:
    int fd_ = -1;
    mnl_socket *nl_ = nullptr;
    unsigned seq_ = 0;
};

bool interface_exists(std::string_view name);
/* Inode of this process's network namespace, 0 if unknown. */
unsigned long long current_netns();
/* "No such device" and the like, for a log line. */
std::string errno_text(int err);

} // namespace linux_backend
