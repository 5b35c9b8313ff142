/* session.cpp - the commands of a loopsim session. */
#include "session.hpp"

#include "commands.hpp"
#include "frame_info.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <stdexcept>

namespace loopsim {
namespace {

constexpr std::string_view kProcPrefix = "/proc/";
constexpr std::string_view kStatusFile = "kelvra/loop_detect_status";
constexpr std::string_view kTypesFile = "kelvra/loop_detect_status2";
constexpr Tick kDefaultUntilLimit = 3600 * kTicksPerSecond;
constexpr Tick kDefaultHostPeriod = kTicksPerSecond;
constexpr int kMaxDefaultLayoutPorts = 6;
constexpr int kEightPorts = 8;
constexpr unsigned kMaxHopBudget = 64;
constexpr std::uint8_t kFirstHostMacByte = 0x10;

using Words = std::vector<Word>;

std::string quoted(std::string_view s) {
    return "'" + std::string(s) + "'";
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

long parse_number(std::string_view text, std::string_view what, long lo, long hi) {
    if (!all_digits(text) || text.size() > 9)
        throw UsageError(std::string(what) + "=" + std::string(text) +
                         ": not a whole number from " + std::to_string(lo) + " to " +
                         std::to_string(hi));
    const long v = std::stol(std::string(text));
    if (v < lo || v > hi)
        throw UsageError(std::string(what) + "=" + std::string(text) + ": must be from " +
                         std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

bool parse_yes_no(std::string_view text, std::string_view what) {
    if (text == "yes" || text == "on")
        return true;
    if (text == "no" || text == "off")
        return false;
    throw UsageError(std::string(what) + "=" + std::string(text) + ": use yes or no");
}

/* KEY=VALUE settings from word `first` on; keys must be among `keys`. */
std::map<std::string, std::string> settings(const Words &w, std::size_t first, std::string_view cmd,
                                            std::initializer_list<std::string_view> keys) {
    std::string key_list;
    for (const std::string_view k : keys)
        key_list += (key_list.empty() ? "" : ", ") + std::string(k) + "=";
    std::map<std::string, std::string> out;
    for (std::size_t i = first; i < w.size(); ++i) {
        const std::string &t = w[i].text;
        const std::size_t eq = t.find('=');
        if (w[i].redirect || eq == std::string::npos || eq == 0)
            throw UsageError(std::string(cmd) + ": expected KEY=VALUE, got " + quoted(t) + " (" +
                             key_list + ")");
        const std::string key = t.substr(0, eq);
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            throw UsageError(std::string(cmd) + ": unknown setting " + quoted(key) + ": use " +
                             key_list);
        if (out.count(key))
            throw UsageError(std::string(cmd) + ": " + key + "= is given twice");
        out[key] = t.substr(eq + 1);
    }
    return out;
}

void no_redirect(const Words &w) {
    for (const Word &word : w)
        if (word.redirect)
            throw UsageError(w[0].text + ": '>' only goes with echo");
}

void arg_count(const Words &w, std::size_t lo, std::size_t hi) {
    no_redirect(w);
    const std::size_t n = w.size() - 1;
    if (n >= lo && n <= hi)
        return;
    const CommandHelp *h = find_command(w[0].text);
    const std::string usage = h ? std::string(h->usage) : w[0].text;
    if (n < lo)
        throw UsageError(w[0].text + ": missing argument: usage: " + usage);
    throw UsageError(w[0].text + ": too many arguments: usage: " + usage);
}

std::string errno_text(int negative_errno) {
    return std::strerror(-negative_errno);
}

std::string without_newline(std::string s) {
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

std::string profile_name(sim::Profile p) {
    switch (p) {
    case sim::Profile::Standard:
        return "standard";
    case sim::Profile::SinglePort:
        return "single-port";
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

Session::Session(Output &out, Options options)
    : out_(out),
      timeline_(out, options.verbose, [this](const sim::Point &p) { return point_text(p); }) {}

Session::~Session() {
    timeline_.attach(nullptr);
    gw_.reset();
}

Tick Session::now() const {
    return host_kernel::now_ticks();
}

/* ---- dispatch --------------------------------------------------------------- */

void Session::execute(std::string_view line, const Location &where) {
    /* say prints the rest of its line as it is written. */
    const std::size_t start = line.find_first_not_of(" \t");
    if (start != std::string_view::npos && line.substr(start, 3) == "say" &&
        (line.size() == start + 3 || line[start + 3] == ' ' || line[start + 3] == '\t')) {
        const std::size_t text = line.find_first_not_of(" \t", start + 3);
        std::string_view said = text == std::string_view::npos ? "" : line.substr(text);
        while (!said.empty() && (said.back() == ' ' || said.back() == '\t' || said.back() == '\r'))
            said.remove_suffix(1);
        timeline_.command_done();
        out_.narrate(said);
        return;
    }
    const Words w = split_words(line);
    if (w.empty())
        return;
    run_command(w, where);
    timeline_.command_done();
}

void Session::run_command(const Words &w, const Location &where) {
    using Handler = void (*)(Session &, const Words &, const Location &);
    static constexpr std::pair<std::string_view, Handler> kHandlers[] = {
        {"gateway", [](Session &s, const Words &w, const Location &) { s.cmd_gateway(w); }},
        {"load", [](Session &s, const Words &w, const Location &) { s.cmd_load(w); }},
        {"unload", [](Session &s, const Words &w, const Location &) { s.cmd_unload(w); }},
        {"cable", [](Session &s, const Words &w, const Location &) { s.cmd_cable(w, true); }},
        {"uncable", [](Session &s, const Words &w, const Location &) { s.cmd_cable(w, false); }},
        {"loopback", [](Session &s, const Words &w, const Location &) { s.cmd_loopback(w, true); }},
        {"unloopback",
         [](Session &s, const Words &w, const Location &) { s.cmd_loopback(w, false); }},
        {"hub", [](Session &s, const Words &w, const Location &) { s.cmd_hub(w); }},
        {"unhub", [](Session &s, const Words &w, const Location &) { s.cmd_unhub(w); }},
        {"host", [](Session &s, const Words &w, const Location &) { s.cmd_host(w); }},
        {"unhost", [](Session &s, const Words &w, const Location &) { s.cmd_unhost(w); }},
        {"run", [](Session &s, const Words &w, const Location &at) { s.cmd_run(w, at); }},
        {"cat", [](Session &s, const Words &w, const Location &) { s.cmd_cat(w); }},
        {"echo", [](Session &s, const Words &w, const Location &) { s.cmd_echo(w); }},
        {"expect", [](Session &s, const Words &w, const Location &at) { s.cmd_expect(w, at); }},
        {"status", [](Session &s, const Words &w, const Location &) { s.cmd_status(w); }},
        {"dmesg", [](Session &s, const Words &w, const Location &) { s.cmd_dmesg(w); }},
        {"capture", [](Session &s, const Words &w, const Location &) { s.cmd_capture(w); }},
        {"help", [](Session &s, const Words &w, const Location &) { s.cmd_help(w); }},
        {"verbose",
         [](Session &s, const Words &w, const Location &) {
             arg_count(w, 1, 1);
             s.timeline_.set_verbose(parse_yes_no(w[1].text, "verbose"));
         }},
        {"quit", [](Session &s, const Words &w, const Location &) { s.cmd_quit(w); }},
        {"exit", [](Session &s, const Words &w, const Location &) { s.cmd_quit(w); }},
    };
    if (w[0].redirect)
        throw UsageError("a line cannot start with '>'");
    const std::string &c = w[0].text;
    for (const auto &[name, handler] : kHandlers)
        if (name == c)
            return handler(*this, w, where);
    std::string msg = "unknown command " + quoted(c);
    if (const auto s = suggest_command(c))
        msg += " (did you mean " + quoted(*s) + "?)";
    throw UsageError(msg + "; 'help' lists the commands");
}

void Session::cmd_quit(const Words &w) {
    arg_count(w, 0, 0);
    quit_ = true;
}

/* ---- the gateway ---------------------------------------------------------------- */

sim::Gateway &Session::gateway() {
    if (!gw_)
        make_gateway(config_);
    return *gw_;
}

void Session::make_gateway(const sim::Config &config) {
    timeline_.attach(nullptr);
    gw_.reset();
    try {
        sim::Config c = config;
        c.sent_log_limit = 0; /* the timeline hears each send: the driver keeps no log */
        gw_.emplace(c);
    } catch (const std::exception &e) {
        throw UsageError(std::string("gateway: ") + e.what());
    }
    config_ = config;
    timeline_.attach(&*gw_);
    for (Element &e : elements_)
        plug(e);
}

void Session::cmd_gateway(const Words &w) {
    no_redirect(w);
    if (gw_ && gw_->loaded())
        throw UsageError("gateway: the module is loaded: unload first, then configure the gateway");
    const auto s =
        settings(w, 1, "gateway",
                 {"ports", "layout", "profile", "operator", "reverse", "mac", "flash", "hops"});
    sim::Config c;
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
    if (auto it = s.find("hops"); it != s.end())
        c.hop_budget = static_cast<unsigned>(parse_number(it->second, "hops", 1, kMaxHopBudget));

    /* The LAN built so far must fit the new gateway. */
    const int ports = c.eight_port ? kEightPorts : c.ports;
    for (const Element &e : elements_)
        for (const Place &p : e.places)
            if (p.port > ports)
                throw UsageError("gateway: the LAN uses port " + std::to_string(p.port) +
                                 ", which a gateway with " + std::to_string(ports) +
                                 " ports lacks: unplug it first");
    make_gateway(c);
    described_ = true;
    timeline_.note("gateway: " + gateway_text());
}

std::string Session::gateway_text() const {
    const sim::Config &c = config_;
    const int ports = gw_ ? gw_->port_count() : c.ports;
    std::string s = std::to_string(ports) + " LAN ports, " +
                    (c.eight_port ? "eight-port layout" : "default layout") + ", " +
                    profile_name(c.profile) + " profile, " +
                    (c.operator_edition ? "operator edition" : "standard edition");
    if (c.port_reverse)
        s += ", reversed port order";
    s += ", station MAC " +
         (c.flash == sim::FlashType::None ? std::string("ff:ff:ff:ff:ff:ff")
                                          : mac_text(c.station_mac)) +
         " (" + flash_name(c.flash) + ")";
    return s;
}

void Session::cmd_load(const Words &w) {
    arg_count(w, 0, 0);
    sim::Gateway &gw = gateway();
    if (gw.loaded())
        throw UsageError("load: the module is already loaded");
    gw.load();
    timeline_.note(described_ ? std::string("module loaded") : "module loaded: " + gateway_text());
    described_ = true;
    timeline_.loaded();
}

void Session::cmd_unload(const Words &w) {
    arg_count(w, 0, 0);
    if (!gw_ || !gw_->loaded())
        throw UsageError("unload: the module is not loaded");
    timeline_.set_context(Timeline::Context::Unload);
    gw_->unload();
    timeline_.note("module unloaded: probes stopped, control files removed");
    timeline_.set_context(Timeline::Context::Run);
}

/* ---- the LAN ---------------------------------------------------------------------- */

int Session::port_arg(std::string_view text) const {
    const int ports = gw_ ? gw_->port_count() : (config_.eight_port ? kEightPorts : config_.ports);
    if (!all_digits(text) || text.size() > 4)
        throw UsageError(quoted(text) + " is not a port number");
    const int p = std::stoi(std::string(text));
    if (p < 1 || p > ports)
        throw UsageError("port " + std::to_string(p) + " is out of range: " +
                         (ports == 0 ? std::string("this gateway has no LAN ports")
                                     : "this gateway has LAN ports 1 to " + std::to_string(ports)));
    return p;
}

Session::Place Session::place_arg(std::string_view text) const {
    if (all_digits(text))
        return Place{port_arg(text), {}};
    for (const Element &e : elements_)
        if (e.kind == Kind::Hub && e.name == text)
            return Place{0, std::string(text)};
    if (!text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9')))
        throw UsageError(quoted(text) + " is not a port number");
    throw UsageError(quoted(text) + " is neither a port number nor a hub (make one with: hub " +
                     std::string(text) + " PORT...)");
}

std::string Session::place_text(const Place &p) const {
    return p.port != 0 ? "port " + std::to_string(p.port) : "hub " + p.hub;
}

std::string Session::point_text(const sim::Point &p) const {
    using K = sim::Point::Kind;
    if (p.kind == K::Port)
        return "port " + std::to_string(p.id);
    for (const Element &e : elements_) {
        if (e.id != p.id)
            continue;
        switch (p.kind) {
        case K::Hub:
            return "hub " + e.name;
        case K::LoopDevice:
            return "looped device on " + place_text(e.places[0]);
        case K::Host:
            return "host " + mac_text(e.host.mac);
        default:
            break;
        }
    }
    return sim::point_text(p);
}

const Session::Element *Session::element_on(const Place &p, Kind kind) const {
    for (const Element &e : elements_)
        if (e.kind == kind && std::find(e.places.begin(), e.places.end(), p) != e.places.end())
            return &e;
    return nullptr;
}

const Session::Element *Session::element_on_port(int port) const {
    for (const Element &e : elements_)
        for (const Place &p : e.places)
            if (p.port == port)
                return &e;
    return nullptr;
}

std::string Session::plugged_text(int port) const {
    const Element *e = element_on_port(port);
    if (e == nullptr)
        return "-";
    switch (e->kind) {
    case Kind::Cable: {
        const Place &other = e->places[0].port == port ? e->places[1] : e->places[0];
        return "cable to " + place_text(other);
    }
    case Kind::Loopback:
        return "looped device";
    case Kind::Host:
        return "host " + mac_text(e->host.mac);
    case Kind::Hub:
        break;
    }
    return "-";
}

void Session::check_free(const Place &p) const {
    if (p.port == 0)
        return;
    if (element_on_port(p.port) != nullptr)
        throw UsageError("port " + std::to_string(p.port) + " is taken (" + plugged_text(p.port) +
                         "): unplug that first");
}

void Session::plug(Element &e) {
    sim::Lan &lan = gw_->lan();
    const auto attach = [&](const Place &p) {
        if (p.port != 0)
            return sim::Attach::port(p.port);
        for (const Element &h : elements_)
            if (h.kind == Kind::Hub && h.name == p.hub)
                return sim::Attach::hub(h.id);
        throw UsageError("no hub " + quoted(p.hub));
    };
    try {
        switch (e.kind) {
        case Kind::Cable:
            e.id = lan.cable(attach(e.places[0]), attach(e.places[1]));
            break;
        case Kind::Loopback:
            e.id = lan.loop_device(attach(e.places[0]));
            break;
        case Kind::Hub:
            e.id = lan.hub();
            break;
        case Kind::Host:
            e.id = lan.host(attach(e.places[0]), e.host);
            break;
        }
    } catch (const std::invalid_argument &err) {
        throw UsageError(err.what());
    }
}

void Session::remove_element(std::size_t index) {
    const Element e = elements_[index];
    gateway().lan().remove(e.id);
    if (e.kind == Kind::Hub) {
        /* The LAN unplugged everything on the hub with it. */
        const Place hub{0, e.name};
        std::erase_if(elements_, [&](const Element &x) {
            return x.id == e.id ||
                   std::find(x.places.begin(), x.places.end(), hub) != x.places.end();
        });
    } else {
        elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

void Session::cmd_cable(const Words &w, bool plug_in) {
    arg_count(w, 2, 2);
    gateway();
    const Place a = place_arg(w[1].text), b = place_arg(w[2].text);
    if (a == b)
        throw UsageError(
            w[0].text + ": both ends are " + place_text(a) + ": a cable joins two places" +
            (a.port != 0
                 ? " (a device that sends frames back is: loopback " + std::to_string(a.port) + ")"
                 : ""));
    const std::string what = place_text(a) + " and " + place_text(b);
    if (!plug_in) {
        for (std::size_t i = 0; i < elements_.size(); ++i) {
            const Element &e = elements_[i];
            if (e.kind == Kind::Cable && ((e.places[0] == a && e.places[1] == b) ||
                                          (e.places[0] == b && e.places[1] == a))) {
                remove_element(i);
                timeline_.note("cable between " + what + " unplugged");
                return;
            }
        }
        throw UsageError("uncable: there is no cable between " + what);
    }
    check_free(a);
    check_free(b);
    Element e{Kind::Cable, 0, {}, {a, b}, {}};
    plug(e);
    elements_.push_back(e);
    timeline_.note("cable plugged in between " + what);
}

void Session::cmd_loopback(const Words &w, bool plug_in) {
    arg_count(w, 1, 1);
    gateway();
    const Place p = place_arg(w[1].text);
    if (!plug_in) {
        for (std::size_t i = 0; i < elements_.size(); ++i)
            if (elements_[i].kind == Kind::Loopback && elements_[i].places[0] == p) {
                remove_element(i);
                timeline_.note("looped device on " + place_text(p) + " unplugged");
                return;
            }
        throw UsageError("unloopback: there is no looped device on " + place_text(p));
    }
    check_free(p);
    Element e{Kind::Loopback, 0, {}, {p}, {}};
    plug(e);
    elements_.push_back(e);
    timeline_.note("looped device plugged into " + place_text(p) + ": it sends every frame back");
}

void Session::cmd_hub(const Words &w) {
    arg_count(w, 1, 64);
    gateway();
    const std::string &name = w[1].text;
    if (all_digits(name) || name.empty() || name[0] == '-')
        throw UsageError("hub: " + quoted(name) +
                         " cannot name a hub: use a word, like hub office 1 2");
    for (const Element &e : elements_)
        if (e.kind == Kind::Hub && e.name == name)
            throw UsageError("hub: there is already a hub " + quoted(name));
    std::vector<Place> members;
    for (std::size_t i = 2; i < w.size(); ++i) {
        const Place p = place_arg(w[i].text);
        if (std::find(members.begin(), members.end(), p) != members.end())
            throw UsageError("hub: " + place_text(p) + " is named twice");
        check_free(p);
        members.push_back(p);
    }
    Element hub{Kind::Hub, 0, name, {}, {}};
    plug(hub);
    elements_.push_back(hub);
    std::string ports, hubs;
    for (const Place &p : members) {
        Element cable{Kind::Cable, 0, {}, {p, Place{0, name}}, {}};
        plug(cable);
        elements_.push_back(cable);
        std::string &list = p.port != 0 ? ports : hubs;
        list += (list.empty() ? "" : " ") + (p.port != 0 ? std::to_string(p.port) : p.hub);
    }
    std::string to;
    if (!ports.empty())
        to = (ports.find(' ') != std::string::npos ? "ports " : "port ") + ports;
    if (!hubs.empty())
        to += (to.empty() ? "" : " and ") +
              std::string(hubs.find(' ') != std::string::npos ? "hubs " : "hub ") + hubs;
    timeline_.note("hub " + name + " plugged in" + (to.empty() ? "" : ", with cables to " + to));
}

void Session::cmd_unhub(const Words &w) {
    arg_count(w, 1, 1);
    for (std::size_t i = 0; i < elements_.size(); ++i)
        if (elements_[i].kind == Kind::Hub && elements_[i].name == w[1].text) {
            remove_element(i);
            timeline_.note("hub " + w[1].text + " unplugged, with everything plugged into it");
            return;
        }
    throw UsageError("unhub: there is no hub " + quoted(w[1].text));
}

void Session::cmd_host(const Words &w) {
    if (w.size() < 2)
        arg_count(w, 1, 1);
    no_redirect(w);
    gateway();
    const Place p = place_arg(w[1].text);
    const auto s = settings(w, 2, "host", {"mac", "every", "probe", "for", "ethertype"});
    sim::HostConfig h;
    h.mac = {0x02, 0x00, 0x00,
             0x00, 0x00, static_cast<std::uint8_t>(kFirstHostMacByte + hosts_made_)};
    if (auto it = s.find("mac"); it != s.end()) {
        const auto mac = parse_mac(it->second);
        if (!mac)
            throw UsageError("mac=" + it->second + ": not a MAC address like 02:00:00:00:00:10");
        h.mac = *mac;
    }
    h.period = kDefaultHostPeriod;
    if (auto it = s.find("every"); it != s.end()) {
        h.period = parse_duration(it->second);
        if (h.period == 0)
            throw UsageError("every=" + it->second +
                             ": a host needs a period of at least one tick");
    }
    const bool probes = s.count("probe") ? parse_yes_no(s.at("probe"), "probe") : false;
    h.sends = probes ? sim::HostConfig::Sends::ForeignProbe : sim::HostConfig::Sends::Broadcast;
    int for_port = 1;
    if (auto it = s.find("for"); it != s.end()) {
        if (!probes)
            throw UsageError("host: for= names the port of a probe: it goes with probe=yes");
        for_port = static_cast<int>(parse_number(it->second, "for", 1, kEightPorts));
    }
    h.port_bit = static_cast<std::uint8_t>(1u << (for_port - 1));
    if (auto it = s.find("ethertype"); it != s.end()) {
        const std::string &t = it->second;
        const std::string digits = t.rfind("0x", 0) == 0 || t.rfind("0X", 0) == 0 ? t.substr(2) : t;
        unsigned long v = 0;
        if (digits.empty() || digits.size() > 4 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) ||
            (v = std::stoul(digits, nullptr, 16)) < kMinEtherType)
            throw UsageError("ethertype=" + t +
                             ": an EtherType is a hex number from 0x0600 to 0xffff");
        h.ethertype = static_cast<std::uint16_t>(v);
    }
    check_free(p);
    Element e{Kind::Host, 0, {}, {p}, h};
    plug(e);
    elements_.push_back(e);
    ++hosts_made_;
    const std::string what =
        probes ? "a probe of another station for port " + std::to_string(for_port) : "a broadcast";
    timeline_.note("host " + mac_text(h.mac) + " plugged into " + place_text(p) + ": " + what +
                   " every " + duration_text(h.period));
}

void Session::cmd_unhost(const Words &w) {
    arg_count(w, 1, 1);
    gateway();
    const Place p = place_arg(w[1].text);
    for (std::size_t i = 0; i < elements_.size(); ++i)
        if (elements_[i].kind == Kind::Host && elements_[i].places[0] == p) {
            const std::string mac = mac_text(elements_[i].host.mac);
            remove_element(i);
            timeline_.note("host " + mac + " on " + place_text(p) + " unplugged");
            return;
        }
    throw UsageError("unhost: there is no host on " + place_text(p));
}

/* ---- time ---------------------------------------------------------------------------- */

bool Session::port_shut(int port) {
    if (!gw_ || !gw_->loaded())
        return false;
    const std::string s = gw_->cat(kStatusFile);
    return static_cast<std::size_t>(port) <= s.size() &&
           s[static_cast<std::size_t>(port - 1)] == '1';
}

void Session::cmd_run(const Words &w, const Location &where) {
    no_redirect(w);
    if (w.size() < 2)
        arg_count(w, 1, 1);
    sim::Gateway &gw = gateway();
    Tick limit = 0;
    int port = 0;
    bool want_shut = false;
    if (w[1].text == "until") {
        /* run until shut|open P [within DURATION] */
        if (w.size() != 4 && w.size() != 6)
            throw UsageError("run until: usage: run until shut|open P [within DURATION]");
        if (w[2].text != "shut" && w[2].text != "open")
            throw UsageError("run until: " + quoted(w[2].text) + ": wait for shut or open");
        want_shut = w[2].text == "shut";
        port = port_arg(w[3].text);
        limit = kDefaultUntilLimit;
        if (w.size() == 6) {
            if (w[4].text != "within")
                throw UsageError("run until: expected 'within DURATION' after the port, got " +
                                 quoted(w[4].text));
            limit = parse_duration(w[5].text);
        }
    } else {
        arg_count(w, 1, 1);
        limit = parse_duration(w[1].text);
    }
    const auto reached = [&] { return port != 0 && port_shut(port) == want_shut; };
    const Tick start = gw.ticks();
    const Tick end = start + limit;
    if (port != 0 && reached())
        return;
    while (host_kernel::step(end)) {
        timeline_.step_done();
        if (port != 0 && reached())
            return;
    }
    if (gw.ticks() < end)
        host_kernel::advance(end - gw.ticks());
    timeline_.step_done();
    if (port != 0 && !reached())
        fail(where, "run until " + w[2].text + " " + std::to_string(port) + ": port " +
                        std::to_string(port) + " was still " + (want_shut ? "open" : "shut") +
                        " after " + duration_text(limit));
}

/* ---- control files --------------------------------------------------------------- */

std::string Session::proc_path(std::string_view command, std::string_view path) const {
    if (path.substr(0, kProcPrefix.size()) != kProcPrefix || path.size() == kProcPrefix.size())
        throw UsageError(std::string(command) + ": " + quoted(path) +
                         " is not a control file: give its path under /proc, like "
                         "/proc/kelvra/loop_detect");
    return std::string(path.substr(kProcPrefix.size()));
}

void Session::cmd_cat(const Words &w) {
    arg_count(w, 1, 1);
    const std::string path = proc_path("cat", w[1].text);
    if (!gw_) {
        out_.error("cat: " + w[1].text + ": No such file or directory");
        return;
    }
    const host_kernel::ProcRead r = gw_->read(path);
    if (!r.ok()) {
        out_.error("cat: " + w[1].text + ": " + errno_text(r.error));
        return;
    }
    out_.text(r.text);
}

void Session::cmd_echo(const Words &w) {
    std::size_t first = 1;
    bool newline = true;
    if (w.size() > 1 && !w[1].redirect && w[1].text == "-n") {
        newline = false;
        first = 2;
    }
    std::size_t redirect = 0;
    for (std::size_t i = first; i < w.size(); ++i)
        if (w[i].redirect) {
            if (redirect != 0)
                throw UsageError("echo: only one '>' a line");
            redirect = i;
        }
    if (redirect == 0) {
        out_.text(join_words(w, first) + (newline ? "\n" : ""));
        return;
    }
    if (redirect + 1 >= w.size())
        throw UsageError("echo: '>' needs a file after it");
    if (redirect + 2 != w.size())
        throw UsageError("echo: the file after '>' must end the line");
    const std::string &shown = w[redirect + 1].text;
    const std::string path = proc_path("echo", shown);
    std::string text;
    for (std::size_t i = first; i < redirect; ++i)
        text += (i > first ? " " : "") + w[i].text;

    sim::Gateway &gw = gateway();
    timeline_.note(std::string("echo ") + (newline ? "" : "-n ") + shell_quote(text) + " > " +
                   shown);
    timeline_.before_write();
    timeline_.set_context(Timeline::Context::ByHand);
    int r;
    if (newline) {
        r = gw.write(path, text);
    } else {
        r = host_kernel::write_proc_file_raw(path, text);
        gw.lan().drain();
    }
    timeline_.set_context(Timeline::Context::Run);
    timeline_.after_write();
    if (r == -ENOENT)
        out_.error("echo: " + shown + ": No such file or directory");
    else if (r < 0)
        out_.error("echo: write error: " + errno_text(r));
    else if (timeline_.verbose())
        timeline_.note("  the write handler returned " + std::to_string(r) + " for " +
                       std::to_string(text.size() + (newline ? 1 : 0)) + " bytes");
}

/* ---- checks ------------------------------------------------------------------------- */

void Session::fail(const Location &where, const std::string &what,
                   const std::vector<std::string> &detail) {
    ++failures_;
    std::string msg = where.text() + ": " + what;
    for (const std::string &d : detail)
        msg += "\n  " + d;
    out_.error(msg);
}

bool Session::phy_on(int port) {
    return gw_ && gw_->link_up(port);
}

bool Session::link_up(int port) {
    if (!phy_on(port))
        return false;
    const Element *e = element_on_port(port);
    if (e == nullptr)
        return false;
    if (e->kind != Kind::Cable)
        return true;
    const Place &other = e->places[0].port == port ? e->places[1] : e->places[0];
    return other.port == 0 || phy_on(other.port);
}

void Session::cmd_expect(const Words &w, const Location &where) {
    no_redirect(w);
    if (w.size() < 2)
        arg_count(w, 2, 2);
    const std::string &what = w[1].text;
    if (what == "phy") {
        arg_count(w, 3, 3);
        const int port = port_arg(w[2].text);
        if (w[3].text != "on" && w[3].text != "off")
            throw UsageError("expect phy: " + quoted(w[3].text) + ": expect on or off");
        const bool want = w[3].text == "on";
        if (phy_on(port) != want)
            fail(where, "expect phy " + std::to_string(port) + " " + w[3].text +
                            " failed: the PHY is " + (want ? "powered down" : "powered up"));
        return;
    }
    if (what == "dmesg") {
        const std::string text = join_words(w, 2);
        const auto &log = timeline_.kernel_log();
        if (std::none_of(log.begin(), log.end(), [&](const auto &l) { return l.text == text; }))
            fail(where, "expect dmesg failed: no kernel log line is " + shell_quote(text),
                 {log.empty() ? "the kernel log is empty"
                              : "last line: " + shell_quote(log.back().text)});
        return;
    }
    const std::string path = proc_path("expect", what);
    const std::string expected = join_words(w, 2);
    if (!gw_) {
        fail(where, "expect " + what + " failed: cannot read it: No such file or directory");
        return;
    }
    const host_kernel::ProcRead r = gw_->read(path);
    if (!r.ok()) {
        fail(where, "expect " + what + " failed: cannot read it: " + errno_text(r.error));
        return;
    }
    const std::string actual = without_newline(r.text);
    if (actual != expected)
        fail(where, "expect " + what + " failed",
             {"expected: " + shell_quote(expected), "actual:   " + shell_quote(actual)});
}

/* ---- looking at the gateway ------------------------------------------------------------ */

void Session::cmd_status(const Words &w) {
    arg_count(w, 0, 0);
    sim::Gateway &gw = gateway();
    std::string status, types;
    if (gw.loaded()) {
        status = without_newline(gw.cat(kStatusFile));
        types = without_newline(gw.cat(kTypesFile));
    }
    std::string out =
        "gateway: " + gateway_text() + "; module " + (gw.loaded() ? "loaded" : "not loaded") + "\n";
    char line[160];
    std::snprintf(line, sizeof line, "%4s  %-4s  %-3s  %-5s  %-4s  %9s  %10s  %s\n", "port", "link",
                  "PHY", "state", "loop", "frames in", "frames out", "plugged in");
    out += line;
    for (int p = 1; p <= gw.port_count(); ++p) {
        const auto i = static_cast<std::size_t>(p - 1);
        const std::string state = i < status.size() ? (status[i] == '1'   ? "shut"
                                                       : status[i] == '0' ? "open"
                                                                          : "?")
                                                    : "-";
        const std::string loop = i < types.size() ? std::string(1, types[i]) : "-";
        const sim::PortCounters c = gw.port(p);
        std::snprintf(line, sizeof line, "%4d  %-4s  %-3s  %-5s  %-4s  %9llu  %10llu  %s\n", p,
                      link_up(p) ? "up" : "down", phy_on(p) ? "on" : "off", state.c_str(),
                      loop.c_str(), static_cast<unsigned long long>(c.wire.rx),
                      static_cast<unsigned long long>(c.wire.tx), plugged_text(p).c_str());
        out += line;
    }
    out_.text(out);
}

void Session::cmd_dmesg(const Words &w) {
    arg_count(w, 0, 0);
    std::string out;
    char stamp[40];
    for (const Timeline::LogLine &l : timeline_.kernel_log()) {
        std::snprintf(stamp, sizeof stamp, "[%5llu.%06llu] ",
                      static_cast<unsigned long long>(l.when / kTicksPerSecond),
                      static_cast<unsigned long long>(l.when % kTicksPerSecond * 10000));
        out += stamp + l.text + "\n";
    }
    out_.text(out);
}

void Session::set_capture(const std::string &path) {
    std::unique_ptr<PcapWriter> writer;
    try {
        writer = std::make_unique<PcapWriter>(path);
    } catch (const std::exception &e) {
        throw UsageError("capture: cannot write " + path + ": " + e.what());
    }
    gateway();
    timeline_.set_capture(std::move(writer));
    timeline_.note("capture: every frame on every wire goes to " + path);
}

void Session::cmd_capture(const Words &w) {
    arg_count(w, 1, 1);
    if (w[1].text == "off") {
        if (const PcapWriter *c = timeline_.capture()) {
            const std::string msg =
                "capture stopped: " + std::to_string(c->records()) + " records in " + c->path();
            timeline_.set_capture(nullptr);
            timeline_.note(msg);
        }
        return;
    }
    set_capture(w[1].text);
}

void Session::cmd_help(const Words &w) {
    arg_count(w, 0, 1);
    if (w.size() == 2) {
        const CommandHelp *h = find_command(w[1].text);
        if (h == nullptr)
            throw UsageError("help: no command " + quoted(w[1].text));
        out_.text(std::string(h->usage) + "\n    " + std::string(h->summary) + "\n");
        return;
    }
    out_.text("Commands, one a line:\n" + command_reference());
}

} // namespace loopsim
