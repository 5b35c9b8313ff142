/* options.cpp - the command line with CLI11. */
#include "options.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <iostream>
#include <unistd.h>

namespace loopdetectd {

namespace {

/* Checks what the command line and the file make together; the state file
 * defaults from the namespace. */
std::string finish(Options &o) {
    // Checked after the merge, so ports from either source will do.
    if (o.gateway.ports.empty())
        return std::string("--port is required (or port = IF lines in the configuration file, ") +
               kDefaultConfigFile + " or --config FILE)";
    // The emptiness test must come first, as front() on an empty string is undefined.
    if (o.control_dir.empty() || o.control_dir.front() != '/')
        return "--control-dir: '" + o.control_dir + "' is not an absolute path";
    // Strips trailing slashes but keeps the root itself: /run/x// becomes /run/x, while / stays as
    // it is because of the size test.
    while (o.control_dir.size() > 1 && o.control_dir.back() == '/')
        o.control_dir.pop_back();
    // The name also becomes part of the default state file's name below, where a slash would point
    // into another directory.
    if (!o.netns.empty() && o.netns.find('/') != std::string::npos)
        return "--netns: '" + o.netns + "' is not a namespace name";
    if (!o.metrics_listen.empty())
        if (std::string why = check_listen_address(o.metrics_listen); !why.empty())
            return "--metrics-listen: " + why;
    if (!o.metrics_file.empty() && o.metrics_file.front() != '/')
        return "--metrics-file: '" + o.metrics_file + "' is not an absolute path";
    // Has to follow the namespace check and the merge, since the name may come from either source.
    // With netns lab the default is /run/loopdetect.lab.state; without one it is the plain
    // default.
    if (o.state_file.empty())
        o.state_file =
            o.netns.empty() ? kDefaultStateFile : "/run/loopdetect." + o.netns + ".state";
    return {};
}

} // namespace

// Called at start and again for each reload. It changes its argument as it goes, even when it ends
// in an error, so a caller with settings to protect must pass a copy, as Service::reload() does.
std::string merge_config_file(Options &o) {
    const bool explicit_file = o.given.config_file;
    if (!explicit_file) {
        o.config_file = kDefaultConfigFile;
    } else if (!o.config_file.empty() && o.config_file.front() != '/') {
        /* A reload reads it again: the same file, wherever the cwd is then. */
        char cwd[4096];
        if (::getcwd(cwd, sizeof(cwd)) != nullptr)
            o.config_file = std::string(cwd) + "/" + o.config_file;
    }
    // Only a missing default file is forgiven. A file named with --config, or a default file that
    // access() fails on for another reason, goes on to read_config(). errno is meaningful here
    // because it is looked at only after access() has failed.
    if (!explicit_file && ::access(o.config_file.c_str(), F_OK) != 0 && errno == ENOENT) {
        o.config_file.clear(); /* no file: everything comes from the command line */
    } else {
        // The result holds either the parsed file or a line of text saying what is wrong, which is
        // passed on unchanged.
        auto read = read_config(o.config_file);
        if (const std::string *why = std::get_if<std::string>(&read))
            return *why;
        ConfigFile &f = std::get<ConfigFile>(read);
        // The command line wins, then the file, then the default already in the field. For
        // instance, control_dir stays /run/loopdetect when neither source sets it.
        const auto fill = [](bool given, auto &field, auto &from) {
            if (!given && from)
                field = *from;
        };
        // The list is taken whole from one source, never joined: --port eth0 with eth1 and eth2 in
        // the file leaves eth0 as the only port. Joining them would shift the port numbers, which
        // follow the order of the list.
        if (!o.given.ports)
            o.gateway.ports = f.ports;
        /* A flag on the command line can only turn a setting on. */
        o.gateway.eight_port = o.gateway.eight_port || f.eight_port.value_or(false);
        o.gateway.operator_edition =
            o.gateway.operator_edition || f.operator_edition.value_or(false);
        o.gateway.reverse = o.gateway.reverse || f.reverse.value_or(false);
        // The target is itself optional, and leaving it empty means the first port's address.
        if (!o.given.mac && f.mac)
            o.gateway.mac = f.mac;
        fill(o.given.control_dir, o.control_dir, f.control_dir);
        fill(o.given.state_file, o.state_file, f.state_file);
        fill(o.given.netns, o.netns, f.netns);
        fill(o.given.metrics_listen, o.metrics_listen, f.metrics_listen);
        fill(o.given.metrics_file, o.metrics_file, f.metrics_file);
        // Run-time parameters have no command-line option, so the file's list is taken as it is.
        // Moving is fine because f is not used after this.
        o.parameters = std::move(f.parameters);
    }
    // Runs whether or not a file was read, so settings from the command line alone get the same
    // checks.
    return finish(o);
}

// Parses into o, notes which options were really given, keeps a copy of that stage and then merges
// the file. CLI11 writes through references to o's fields, so o must stay in place until parsing
// is over.
std::variant<Options, int> parse_options(int argc, const char *const *argv) {
    Options o;
    // Held as text during parsing; the gateway wants a parsed address, which is made further down
    // so that a bad one gets its own message.
    std::string mac;
    CLI::App app{"loopdetectd: Ethernet loop detection on the LAN ports of this machine.\n"
                 "Probes each port, shuts a port on which its own or another port's probe\n"
                 "comes back, reopens it after the recovery period. Control files under\n"
                 "CONTROL-DIR/kelvra/ list and change its parameters. Settings come from\n"
                 "the configuration file; options given here take precedence.",
                 "loopdetectd"};
    app.set_version_flag("--version", std::string("loopdetectd ") + LOOPDETECT_VERSION);
    app.add_option("--config", o.config_file,
                   std::string("configuration file (default ") + kDefaultConfigFile +
                       ", read when it exists)")
        ->type_name("FILE");
    // Each --port takes exactly one value and repeats are collected in order: --port eth0 --port
    // eth1 makes eth0 port 1 and eth1 port 2. Without the TakeAll policy and the one-value limit,
    // the list could not be relied on for numbering.
    app.add_option("--port", o.gateway.ports,
                   "LAN port interface, once per port, in port order (port 1 first)")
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
                   "/run/loopdetect.NAME.state with --netns); it and its directory "
                   "must be writable by root alone")
        ->type_name("FILE");
    app.add_option("--metrics-listen", o.metrics_listen,
                   "serve Prometheus metrics over HTTP at this address (off by default; "
                   "127.0.0.1:9466 keeps them on this machine)")
        ->type_name("ADDR:PORT");
    app.add_option("--metrics-file", o.metrics_file,
                   "keep the Prometheus metrics in this file (for node-exporter's textfile "
                   "collector)")
        ->type_name("FILE");
    app.add_flag("--foreground", o.foreground,
                 "stay in the foreground, log to standard error (or the journal)");
    app.add_flag("-v,--verbose", o.verbose, "log every returning probe and switch request");
    app.add_flag("--no-rx-ring", o.gateway.plain_receive,
                 "read frames with recvmmsg, not through a memory-mapped receive ring");
    app.add_flag("--no-fanout", o.gateway.no_fanout,
                 "split each port's frames by two socket filters, not by a fanout group");

    // CLI11 reports help and version requests as exceptions derived from ParseError. Their
    // handlers must stay ahead of the general one, or --help would end as a complaint with status
    // 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion &) {
        std::cout << app.version() << "\n";
        return 0;
    } catch (const CLI::ParseError &e) {
        std::cerr << "loopdetectd: " << e.what() << " (see loopdetectd --help)\n";
        return kExitBadInput;
    }
    // An absent or empty --mac skips this and leaves the address unset, so that the file can still
    // supply one.
    if (!mac.empty()) {
        o.gateway.mac = linux_backend::parse_mac(mac);
        if (!o.gateway.mac) {
            std::cerr << "loopdetectd: --mac: '" << mac
                      << "' is not a MAC address (want six hex bytes, 02:00:00:00:00:01)\n";
            return kExitBadInput;
        }
    }
    // Counted from the parser, because the values alone cannot tell: --control-dir /run/loopdetect
    // equals the default, yet must still win over a different directory in the file.
    Options::Given &g = o.given;
    g.ports = app.count("--port") > 0;
    g.control_dir = app.count("--control-dir") > 0;
    g.mac = app.count("--mac") > 0;
    g.netns = app.count("--netns") > 0;
    g.state_file = app.count("--state-file") > 0;
    g.metrics_listen = app.count("--metrics-listen") > 0;
    g.metrics_file = app.count("--metrics-file") > 0;
    g.config_file = app.count("--config") > 0;
    // Must come after the given flags are set and before the merge, so that a reload starts from
    // these settings and not from the old file's. The copy's own command_line is null, as the
    // field is assigned only once the copy exists.
    o.command_line = std::make_shared<const Options>(o);
    if (std::string why = merge_config_file(o); !why.empty()) {
        std::cerr << "loopdetectd: " << why << "\n";
        return kExitBadInput;
    }
    return o;
}

} // namespace loopdetectd
