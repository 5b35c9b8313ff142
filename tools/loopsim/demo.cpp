/* demo.cpp - the built-in demo script. */
#include "demo.hpp"

namespace loopsim {

// Returns a fixed script that closes a loop between ports 2 and 3, waits for port 3 to be shut,
// sits through a recovery period, then removes the cable and waits for the port to reopen. The
// closing expect lines check the end state, so changed timings or ports must still lead there. The
// view refers to a string literal and never expires.
std::string_view demo_script() {
    return R"(# loopsim's demo: a cable joining two LAN ports of a four-port gateway.
say A four-port gateway boots and loads the loop detector: it sends a probe out of every LAN port every 5 s.
gateway ports=4
load
run 3s
say A cable now joins LAN ports 2 and 3: the probe sent out of one port comes back in on the other.
cable 2 3
run until shut 3 within 10s
say The loop is found: port 3, the higher-numbered of the two, is shut by powering down its PHY.
status
say For the recovery period (300 s) port 3 stays shut; then it is reopened, the loop is still there, and it is shut again.
run 300s
say The cable is removed. At the end of the next recovery period port 3 is reopened, and stays open.
uncable 2 3
run until open 3 within 300s
run 20s
status
expect /proc/kelvra/loop_detect_status 00000000
expect /proc/kelvra/loop_detect_status2 0000
expect phy 3 on
say Done. Try: loopsim --help, loopsim -i, or the scripts in examples/.
)";
}

} // namespace loopsim
