// Unload while frames and control-file writes are still arriving on other
// threads: nothing they do may shut a port or arm a timer behind the stop
// sequence's deletes.
#include "gateway_fixture.hpp"

#include "detector/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class UnloadRaceTest : public GatewayTest {
  protected:
    sim::Config config() const override { return {.ports = 4}; }
};

TEST_F(UnloadRaceTest, LateShutdownsAndWritesLeaveNothingBehind) {
    for (int round = 0; round < 200; round++) {
        if (round > 0)
            boot({.ports = 4});
        close_lan_port(2);
        std::atomic<bool> done{false};
        std::thread late([&] {
            for (int i = 0; !done.load(); i++) {
                close_lan_port(static_cast<u8>(3 + i % 2));
                param_vaule_modify(1, i % 2 ? "7" : "8");
                param_vaule_modify(2, i % 2 ? "70" : "80");
                start_detect();
            }
        });
        gw().unload();
        done.store(true);
        late.join();

        ASSERT_TRUE(host_kernel::pending_timers().empty()) << "round " << round;
        for (int p = 1; p <= 4; p++)
            ASSERT_TRUE(gw().link_up(p)) << "port " << p << " left dark, round " << round;
    }
}

} // namespace
