/* options.cpp - the command line with CLI11. */
#include "options.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

namespace loopdetectd {

// Turns the command line into Options, or into an exit status once the help or an error message
// has been printed. CLI11 writes most values straight into the struct; what it does not judge is
// checked afterwards, one test after the other, and the first failure ends the parse. The state
// file comes last because its default depends on the namespace name.
std::variant<Options, int> parse_options(int argc, const char *const *argv) {
    Options o;
    std::string mac;
    CLI::App app{"loopdetectd: Ethernet loop detection on the LAN ports of this machine.\n"
                 "Probes each port, shuts a port on which its own or another port's probe\n"
                 "comes back, reopens it after the recovery period. Control files under\n"
                 "CONTROL-DIR/kelvra/ list and change its parameters.",
                 "loopdetectd"};
    // Each --port takes exactly one name, and repeats are collected in the order given: "--port
    // eth1 --port eth2" makes eth1 port 1 and eth2 port 2.
    app.add_option("--port", o.gateway.ports,
                   "LAN port interface, once per port, in port order (port 1 first)")
        ->required()
        ->type_name("IF")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--control-dir", o.control_dir,
                   "where the control files are mounted (default /run/loopdetect)")
        ->type_name("DIR");
    app.add_option("--mac", mac, "station MAC of the probes (default: the first port's address)")
        ->type_name("MAC");
    app.add_flag("--eight-port", o.gateway.eight_port, "eight-port layout (up to 8 ports)");
    app.add_flag("--operator", o.gateway.operator_edition,
                 "operator edition: the operate_lanport file and sleeping ports");
    app.add_flag("--reverse", o.gateway.reverse,
                 "the switch numbers its ports opposite to the LAN ports");
    app.add_option("--netns", o.netns, "join this network namespace (ip netns) first")
        ->type_name("NAME");
    app.add_option("--state-file", o.state_file,
                   "record of shut ports (default /run/loopdetect.state, "
                   "/run/loopdetect.NAME.state with --netns)")
        ->type_name("FILE");
    app.add_flag("--foreground", o.foreground, "stay in the foreground, log to standard error");
    app.add_flag("-v,--verbose", o.verbose, "log every returning probe and switch request");

    try {
        // CallForHelp derives from ParseError, so its handler must stand first, or --help would
        // end as bad input.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError &e) {
        std::cerr << "loopdetectd: " << e.what() << " (see loopdetectd --help)\n";
        return kExitBadInput;
    }
    if (!mac.empty()) {
        o.gateway.mac = linux_backend::parse_mac(mac);
        if (!o.gateway.mac) {
            std::cerr << "loopdetectd: --mac: '" << mac
                      << "' is not a MAC address (want six hex bytes, 02:00:00:00:00:01)\n";
            return kExitBadInput;
        }
    }
    // The empty case is tested first, since front() needs at least one character.
    if (o.control_dir.empty() || o.control_dir.front() != '/') {
        std::cerr << "loopdetectd: --control-dir: '" << o.control_dir
                  << "' is not an absolute path\n";
        return kExitBadInput;
    }
    // "/run/loopdetect//" becomes "/run/loopdetect", while "/" alone stays as it is.
    while (o.control_dir.size() > 1 && o.control_dir.back() == '/')
        o.control_dir.pop_back();
    // The name becomes part of the default state file name below, where a slash would lead into
    // another directory.
    if (!o.netns.empty() && o.netns.find('/') != std::string::npos) {
        std::cerr << "loopdetectd: --netns: '" << o.netns << "' is not a namespace name\n";
        return kExitBadInput;
    }
    // With --netns lab the default is /run/loopdetect.lab.state, so instances in differently named
    // namespaces keep separate records.
    if (o.state_file.empty())
        o.state_file =
            o.netns.empty() ? kDefaultStateFile : "/run/loopdetect." + o.netns + ".state";
    return o;
}

} // namespace loopdetectd
