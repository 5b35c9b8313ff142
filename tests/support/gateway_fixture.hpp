/* gateway_fixture.hpp - GoogleTest fixture that boots one simulated gateway.
 *
 * Use:
 *   class ProbeCycle : public GatewayTest {};            // default gateway, module loaded
 *   TEST_F(ProbeCycle, FirstCycleAfterOneSecond) {
 *       gw().run(HZ);
 *       EXPECT_EQ(gw().sent().size(), 4u);
 *   }
 *
 *   class EightPorts : public GatewayTest {               // another boot configuration
 *       sim::Config config() const override { return {.eight_port = true}; }
 *   };
 *   class Table : public GatewayTestWithParam<Row> {};    // TEST_P tables
 *
 * API (protected but for check_kernel_clean):
 *   gw()                      the gateway (sim/gateway.hpp: run, cat, write, lan(),
 *                             switch_chip(), soc(), sent(), port(), receive(), ...)
 *   config()                  override: the configuration SetUp boots with
 *   load_module()             override to return false: SetUp boots without loading
 *                             the module (gateway and LAN only)
 *   boot(cfg, before_init)    shut down the current gateway (with the checks below)
 *                             and boot a new one; before_init runs after the kernel
 *                             reset, just before loop_detect_init (fail_proc_create,
 *                             fail_nth ...)
 *   check_kernel_clean()      the teardown checks, callable mid-test
 *
 * TearDown unloads the module if it is loaded and then expects: no packet
 * buffer alive, none freed twice, no free of an unknown pointer, no timer
 * pending, no uninitialised timer touched, no timer or lock misuse, and no
 * frame that the hook passed on (result 0) but freed or changed, nor one it
 * consumed but left alive. Each failure names what was found.
 *
 * Golden frames: see frame_check.hpp (EXPECT_FRAME_EQ, hex(), ldtest::hex_bytes).
 */
#pragma once

#include "frame_check.hpp"

#include "sim/gateway.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

class GatewayTest : public ::testing::Test {
  public:
    void check_kernel_clean();

  protected:
    virtual sim::Config config() const { return {}; }
    virtual bool load_module() const { return true; }

    void SetUp() override;
    void TearDown() override;

    sim::Gateway &gw() { return *gateway_; }
    sim::Gateway &boot(const sim::Config &cfg, const std::function<void()> &before_init = {});

  private:
    void shut_down();
    std::optional<sim::Gateway> gateway_;
};

template <typename T>
class GatewayTestWithParam : public GatewayTest, public ::testing::WithParamInterface<T> {};
