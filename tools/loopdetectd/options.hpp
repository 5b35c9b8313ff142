/* options.hpp - loopdetectd's command line. */
#pragma once

#include "linux_backend/config.hpp"

#include <string>
#include <variant>

namespace loopdetectd {

constexpr const char *kDefaultControlDir = "/run/loopdetect";
constexpr const char *kDefaultStateFile = "/run/loopdetect.state";
constexpr int kExitBadInput = 2;

struct Options {
    linux_backend::GatewayConfig gateway;
    std::string control_dir = kDefaultControlDir;
    std::string state_file; /* /run/loopdetect.state, or /run/loopdetect.NS.state with --netns */
    std::string netns;      /* network namespace to join, by its name under /run/netns */
    bool foreground = false;
    bool verbose = false;
};

/* The options, or the exit status after help (0) or a complaint (2) has been
 * printed. */
std::variant<Options, int> parse_options(int argc, const char *const *argv);

} // namespace loopdetectd
