/* session_gateway.cpp - the gateway's configuration and the module's load and unload. */
#include "session.hpp"

#include "arguments.hpp"
#include "commands.hpp"
#include "frame_info.hpp"
#include "proc_files.hpp"

#include <stdexcept>

namespace loopsim {
namespace {

// The default layout takes ports=0 to ports=6. In cmd_gateway, ports=8 gets its own message
// pointing to layout=eight, while ports=7 goes to parse_number, whose upper limit is this
// constant.
constexpr int kMaxDefaultLayoutPorts = 6;
constexpr unsigned kMaxHopBudget = 64;

std::string profile_name(sim::Profile p) {
    switch (p) {
    case sim::Profile::Standard:
        return "standard";
    case sim::Profile::SinglePort:
        return "single-port";
    // Both tagged profiles print the same text. The profile= setting can select TaggedIngress but
    // has no word for TaggedIngressBonding3.
    case sim::Profile::TaggedIngress:
    case sim::Profile::TaggedIngressBonding3:
        return "tagged-ingress";
    }
    return "?";
}

std::string flash_name(sim::FlashType f) {
    switch (f) {
    case sim::FlashType::Spi:
        return "serial flash";
    case sim::FlashType::Nand:
        return "NAND flash";
    case sim::FlashType::None:
        return "no flash reader";
    }
    return "?";
}

} // namespace

/* ---- the gateway ---------------------------------------------------------------- */

sim::Gateway &Session::gateway() {
    // The gateway is built on first use from config_, so a script may plug in cables or load the
    // module without a gateway command first. The reference refers to the object inside gw_ and
    // must not be kept across make_gateway, which destroys that object.
    if (!gw_)
        make_gateway(config_);
    return *gw_;
}

// Replaces the simulated gateway and plugs the LAN recorded in elements_ into the new one. If
// construction throws, gw_ stays empty and config_ keeps its former value, so the next call of
// gateway() builds from that earlier configuration.
void Session::make_gateway(const sim::Config &config) {
    // The timeline lets go of the old gateway before reset() destroys it; otherwise it would be
    // left holding a pointer to a dead object.
    timeline_.attach(nullptr);
    gw_.reset();
    try {
        sim::Config c = config;
        /* The timeline hears each send and request: the driver and the switch keep no log. */
        c.sent_log_limit = 0;
        c.switch_log_limit = 0;
        gw_.emplace(c);
    } catch (const std::exception &e) {
        throw UsageError(std::string("gateway: ") + e.what());
    }
    // The caller's configuration is stored, not the copy c, so the zeroed log limits stay out of
    // config_.
    config_ = config;
    timeline_.attach(&*gw_);
    // Order matters here. A hub stands in elements_ before whatever was plugged into it, so plug()
    // has already given the hub its id in the new LAN when a cable or host looks that id up.
    for (Element &e : elements_)
        plug(e);
}

void Session::cmd_gateway(const Words &w, const Location &) {
    no_redirect(w);
    // An empty gw_ counts as not loaded, so the first gateway command passes this check without
    // building anything.
    if (gw_ && gw_->loaded())
        throw UsageError("gateway: the module is loaded: unload first, then configure the gateway");
    const auto s = settings(
        w, 1, "gateway",
        {"ports", "layout", "profile", "operator", "reverse", "mac", "flash", "hops", "switch"});
    // Each gateway command starts from a default Config, not from config_. After "gateway
    // ports=4", a later "gateway flash=nand" therefore returns the port count to its default.
    sim::Config c;
    // The layout is read before the ports because the accepted port counts depend on c.eight_port.
    if (auto it = s.find("layout"); it != s.end()) {
        if (it->second != "default" && it->second != "eight")
            throw UsageError("layout=" + it->second + ": use default or eight");
        c.eight_port = it->second == "eight";
    }
    if (auto it = s.find("ports"); it != s.end()) {
        if (c.eight_port) {
            if (it->second != "8")
                throw UsageError("ports=" + it->second + ": the eight-port layout has 8 ports");
        } else {
            if (it->second == "8")
                throw UsageError("ports=" + it->second + ": the default layout has 0 to " +
                                 std::to_string(kMaxDefaultLayoutPorts) +
                                 " ports; for eight use the eight-port layout: layout=eight");
            c.ports =
                static_cast<int>(parse_number(it->second, "ports", 0, kMaxDefaultLayoutPorts));
        }
    }
    if (auto it = s.find("profile"); it != s.end()) {
        if (it->second == "standard")
            c.profile = sim::Profile::Standard;
        else if (it->second == "single")
            c.profile = sim::Profile::SinglePort;
        else if (it->second == "tagged")
            c.profile = sim::Profile::TaggedIngress;
        else
            throw UsageError("profile=" + it->second + ": use standard, single or tagged");
    }
    if (auto it = s.find("operator"); it != s.end())
        c.operator_edition = parse_yes_no(it->second, "operator");
    if (auto it = s.find("reverse"); it != s.end())
        c.port_reverse = parse_yes_no(it->second, "reverse");
    if (auto it = s.find("mac"); it != s.end()) {
        const auto mac = parse_mac(it->second);
        if (!mac)
            throw UsageError("mac=" + it->second + ": not a MAC address like 02:4c:44:00:00:01");
        c.station_mac = *mac;
    }
    if (auto it = s.find("flash"); it != s.end()) {
        if (it->second == "spi")
            c.flash = sim::FlashType::Spi;
        else if (it->second == "nand")
            c.flash = sim::FlashType::Nand;
        else if (it->second == "none")
            c.flash = sim::FlashType::None;
        else
            throw UsageError("flash=" + it->second + ": use spi, nand or none");
    }
    if (auto it = s.find("switch"); it != s.end())
        c.lan_switching = parse_yes_no(it->second, "switch");
    if (auto it = s.find("hops"); it != s.end())
        c.hop_budget = static_cast<unsigned>(parse_number(it->second, "hops", 1, kMaxHopBudget));

    /* The LAN built so far must fit the new gateway. */
    const int ports = c.eight_port ? kEightPorts : c.ports;
    // This runs before make_gateway, so a refusal leaves the current gateway untouched. With a
    // host on port 5, "gateway ports=4" is refused. Places on a hub have port 0 and pass.
    for (const Element &e : elements_)
        for (const Place &p : e.places)
            if (p.port > ports)
                throw UsageError("gateway: the LAN uses port " + std::to_string(p.port) +
                                 ", which a gateway with " + std::to_string(ports) +
                                 " ports lacks: unplug it first");
    make_gateway(c);
    // Set after make_gateway has succeeded. It tells cmd_load that the configuration has already
    // been printed.
    described_ = true;
    timeline_.note("gateway: " + gateway_text());
}

std::string Session::gateway_text() const {
    const sim::Config &c = config_;
    // A built gateway is asked for its port count, since c.ports does not carry the count of the
    // eight-port layout.
    const int ports = gw_ ? gw_->port_count() : c.ports;
    std::string s = std::to_string(ports) + " LAN ports, " +
                    (c.eight_port ? "eight-port layout" : "default layout") + ", " +
                    profile_name(c.profile) + " profile, " +
                    (c.operator_edition ? "operator edition" : "standard edition");
    if (c.port_reverse)
        s += ", reversed port order";
    if (c.lan_switching)
        s += ", switching between LAN ports";
    // Without a flash reader the text shows ff:ff:ff:ff:ff:ff, even if mac= was given, because
    // there is no flash to read the station address from.
    s += ", station MAC " +
         (c.flash == sim::FlashType::None ? std::string("ff:ff:ff:ff:ff:ff")
                                          : mac_text(c.station_mac)) +
         " (" + flash_name(c.flash) + ")";
    return s;
}

void Session::cmd_load(const Words &w, const Location &) {
    arg_count(w, 0, 0);
    sim::Gateway &gw = gateway();
    if (gw.loaded())
        throw UsageError("load: the module is already loaded");
    gw.load();
    ever_loaded_ = true;
    // The configuration is added to this note if no gateway command or earlier load has printed
    // it. A script that starts with "load" thus still shows what it runs on.
    timeline_.note(described_ ? std::string("module loaded") : "module loaded: " + gateway_text());
    described_ = true;
    timeline_.loaded();
}

void Session::cmd_unload(const Words &w, const Location &) {
    arg_count(w, 0, 0);
    // gw_ is tested directly instead of through gateway(), so a stray unload does not build a
    // gateway just to report that nothing is loaded.
    if (!gw_ || !gw_->loaded())
        throw UsageError("unload: the module is not loaded");
    // The timeline is told first that an unload is under way, so what it hears during
    // gw_->unload() falls in the Unload context. Run is restored after the note.
    timeline_.set_context(Timeline::Context::Unload);
    gw_->unload();
    timeline_.note("module unloaded: probes stopped, control files removed");
    timeline_.set_context(Timeline::Context::Run);
}

} // namespace loopsim
