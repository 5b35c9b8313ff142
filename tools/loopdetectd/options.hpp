/* options.hpp - loopdetectd's command line. */
#pragma once

#include "config_file.hpp"

#include "linux_backend/config.hpp"

#include <memory>
#include <string>
#include <variant>
#include <vector>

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
    std::string metrics_listen; /* ADDR:PORT of the metrics endpoint; empty: none */
    std::string metrics_file;   /* textfile the metrics are written to; empty: none */

    /* The configuration file read (empty: none), and its run-time parameters
     * in the file's order. */
    std::string config_file;
    std::vector<ParameterSetting> parameters;

    /* What the command line gave, before the file filled in the rest: a
     * reload merges the file with this again. */
    struct Given {
        bool ports = false, control_dir = false, mac = false, netns = false, state_file = false,
             metrics_listen = false, metrics_file = false, config_file = false;
    } given;
    std::shared_ptr<const Options> command_line;
};

/* Fills in from the configuration file (opt.config_file, or the default
 * file when it exists) what the command line left open, and checks the
 * result. Empty, or one line saying what is wrong. */
std::string merge_config_file(Options &opt);

/* The options, or the exit status after help (0) or a complaint (2) has been
 * printed. */
std::variant<Options, int> parse_options(int argc, const char *const *argv);

} // namespace loopdetectd
