/* session_lan.cpp - the LAN around the gateway: cables, looped devices, hubs and hosts, and the
 * bookkeeping of what is plugged in where. */
#include "session.hpp"

#include "arguments.hpp"
#include "commands.hpp"
#include "frame_info.hpp"
#include "proc_files.hpp"

#include <algorithm>
#include <stdexcept>

namespace loopsim {
namespace {

// One broadcast or probe per second, unless every= says otherwise.
constexpr Tick kDefaultHostPeriod = kTicksPerSecond;
// Last byte of the first host's default MAC address. cmd_host adds hosts_made_ to it, so the
// second host gets 0x11.
constexpr std::uint8_t kFirstHostMacByte = 0x10;

} // namespace

/* ---- the LAN ---------------------------------------------------------------------- */

int Session::port_arg(std::string_view text) const {
    // Before a gateway is built the count comes from config_, with kEightPorts for the eight-port
    // layout, whose ports field is not filled in.
    const int ports = gw_ ? gw_->port_count() : (config_.eight_port ? kEightPorts : config_.ports);
    // At most four digits pass, which keeps std::stoi well within the range of int. Leading zeros
    // are accepted: 0003 is port 3.
    if (!all_digits(text) || text.size() > 4)
        throw UsageError(in_quotes(text) + " is not a port number");
    const int p = std::stoi(std::string(text));
    if (p < 1 || p > ports)
        throw UsageError("port " + std::to_string(p) + " is out of range: " +
                         (ports == 0 ? std::string("this gateway has no LAN ports")
                                     : "this gateway has LAN ports 1 to " + std::to_string(ports)));
    return p;
}

// Turns a word into a place: a port number with an empty hub name, or port 0 with a hub name. Port
// 0 is free to mark a hub because port_arg rejects it. Digits are tried first, and cmd_hub refuses
// names made of digits, so a word cannot mean both.
Session::Place Session::place_arg(std::string_view text) const {
    if (all_digits(text))
        return Place{port_arg(text), {}};
    for (const Element &e : elements_)
        if (e.kind == Kind::Hub && e.name == text)
            return Place{0, std::string(text)};
    // This test picks the better message and comes after the hub search, so a hub named 3com is
    // still found. Without such a hub, words like 3x or -1 are reported as bad port numbers.
    if (!text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9')))
        throw UsageError(in_quotes(text) + " is not a port number");
    throw UsageError(in_quotes(text) + " is neither a port number nor a hub (make one with: hub " +
                     std::string(text) + " PORT...)");
}

std::string Session::place_text(const Place &p) const {
    return p.port != 0 ? "port " + std::to_string(p.port) : "hub " + p.hub;
}

// Names a point of the LAN in the words of the script. For a port the id is the port number
// itself; other ids are matched against the id that plug() stored in each element. A point with no
// match falls back to the simulator's own wording.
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

// Finds an element of one kind at a place; for a cable either end will do. The pointer goes into
// elements_ and is invalid once that vector grows or shrinks.
const Session::Element *Session::element_on(const Place &p, Kind kind) const {
    for (const Element &e : elements_)
        if (e.kind == kind && std::find(e.places.begin(), e.places.end(), p) != e.places.end())
            return &e;
    return nullptr;
}

// The first match suffices, because check_free lets no second element onto a port. Hubs have no
// places of their own: a port wired to a hub yields the cable between them.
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
        // Shows the far end of the cable. For a cable between ports 2 and 3, port 3 reads "cable
        // to port 2".
        const Place &other = e->places[0].port == port ? e->places[1] : e->places[0];
        return "cable to " + place_text(other);
    }
    case Kind::Loopback:
        return "looped device";
    case Kind::Host:
        return "host " + mac_text(e->host.mac);
    case Kind::Hub:
        // A hub is not found by port, as its places list is empty; the case completes the switch.
        break;
    }
    return "-";
}

void Session::check_free(const Place &p) const {
    // A hub takes any number of cables, devices and hosts, so port 0 is not checked further.
    if (p.port == 0)
        return;
    if (element_on_port(p.port) != nullptr)
        throw UsageError("port " + std::to_string(p.port) + " is taken (" + plugged_text(p.port) +
                         "): unplug that first");
}

// Creates the element in the gateway's LAN and stores the id it gets there in e.id. The gateway
// must exist. It does not touch the elements_ list: the commands append the element after this
// returns, so a failed plug leaves no entry behind, while make_gateway calls it on entries already
// listed.
void Session::plug(Element &e) {
    sim::Lan &lan = gw_->lan();
    const auto attach = [&](const Place &p) {
        if (p.port != 0)
            return sim::Attach::port(p.port);
        // The hub is looked up by name and attached by its current id. It must already be in
        // elements_ and plugged into this LAN, or the id is missing or stale.
        for (const Element &h : elements_)
            if (h.kind == Kind::Hub && h.name == p.hub)
                return sim::Attach::hub(h.id);
        throw UsageError("no hub " + in_quotes(p.hub));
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
    // A copy, not a reference: the erasing below moves the entries of elements_ while e.id and
    // e.name are still being read.
    const Element e = elements_[index];
    gateway().lan().remove(e.id);
    if (e.kind == Kind::Hub) {
        /* The LAN unplugged everything on the hub with it. */
        const Place hub{0, e.name};
        // Drops the hub and each element with an end on it, to match the LAN. If hub a is cabled
        // to hub b, removing a takes the cable too, but b stays, as do the things plugged into b.
        std::erase_if(elements_, [&](const Element &x) {
            return x.id == e.id ||
                   std::find(x.places.begin(), x.places.end(), hub) != x.places.end();
        });
    } else {
        elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

void Session::cmd_cable(const Words &w, const Location &) {
    // This handler serves both cable and uncable, and the command word decides which. Both need
    // the two places resolved and different.
    const bool plug_in = w[0].text == "cable";
    arg_count(w, 2, 2);
    // Builds the gateway if needed, since plug() and the removal work on its LAN.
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
            // The ends match in either order: "uncable 3 1" removes what "cable 1 3" plugged in.
            // Two hubs may be joined by several cables, and one call removes the first of them.
            if (e.kind == Kind::Cable && ((e.places[0] == a && e.places[1] == b) ||
                                          (e.places[0] == b && e.places[1] == a))) {
                remove_element(i);
                timeline_.note("cable between " + what + " unplugged");
                return;
            }
        }
        throw UsageError("uncable: there is no cable between " + what);
    }
    // Both ends are checked before anything is plugged in, so a taken second port leaves the LAN
    // as it was.
    check_free(a);
    check_free(b);
    Element e{Kind::Cable, 0, {}, {a, b}, {}};
    plug(e);
    elements_.push_back(e);
    timeline_.note("cable plugged in between " + what);
}

void Session::cmd_loopback(const Words &w, const Location &) {
    // Also serves unloopback, which looks for a looped device at exactly this place. On a hub
    // holding several, the first one goes.
    const bool plug_in = w[0].text == "loopback";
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

void Session::cmd_hub(const Words &w, const Location &) {
    // The hub's name comes first, and the remaining words are optional places to cable it to. A
    // hub with no places is allowed.
    arg_count(w, 1, 64);
    gateway();
    const std::string &name = w[1].text;
    // A name of digits would be read as a port by place_arg, and a leading '-' would look like an
    // option or a negative number.
    if (all_digits(name) || name.empty() || name[0] == '-')
        throw UsageError("hub: " + in_quotes(name) +
                         " cannot name a hub: use a word, like hub office 1 2");
    for (const Element &e : elements_)
        if (e.kind == Kind::Hub && e.name == name)
            throw UsageError("hub: there is already a hub " + in_quotes(name));
    std::vector<Place> members;
    // The places are resolved and checked before the hub is created, so one bad word rejects the
    // command with the LAN unchanged. The new hub is not yet in elements_ and cannot be named as
    // its own member.
    for (std::size_t i = 2; i < w.size(); ++i) {
        const Place p = place_arg(w[i].text);
        // check_free would miss a repeat here, because the first mention has not been plugged in
        // yet.
        if (std::find(members.begin(), members.end(), p) != members.end())
            throw UsageError("hub: " + place_text(p) + " is named twice");
        check_free(p);
        members.push_back(p);
    }
    Element hub{Kind::Hub, 0, name, {}, {}};
    plug(hub);
    // The hub must be in the list before its cables are plugged in: plug() finds the hub end of
    // each cable by searching elements_ for the name.
    elements_.push_back(hub);
    std::string ports, hubs;
    for (const Place &p : members) {
        Element cable{Kind::Cable, 0, {}, {p, Place{0, name}}, {}};
        plug(cable);
        elements_.push_back(cable);
        // Ports and hubs are listed apart for the note. "hub lab 1 2 office" gives "with cables to
        // ports 1 2 and hub office". A space inside a list means more than one entry and selects
        // the plural.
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

void Session::cmd_unhub(const Words &w, const Location &) {
    arg_count(w, 1, 1);
    for (std::size_t i = 0; i < elements_.size(); ++i)
        if (elements_[i].kind == Kind::Hub && elements_[i].name == w[1].text) {
            // remove_element also takes out what was plugged into the hub, so the loop must not go
            // on with i afterwards.
            remove_element(i);
            timeline_.note("hub " + w[1].text + " unplugged, with everything plugged into it");
            return;
        }
    throw UsageError("unhub: there is no hub " + in_quotes(w[1].text));
}

void Session::cmd_host(const Words &w, const Location &) {
    if (w.size() < 2)
        arg_count(w, 1, 1);
    no_redirect(w);
    gateway();
    const Place p = place_arg(w[1].text);
    const auto s = settings(w, 2, "host", {"mac", "every", "probe", "for", "ethertype"});
    sim::HostConfig h;
    // The default address ends in 0x10 plus the number of hosts plugged in so far; the third host
    // gets 0x12. Unplugging a host does not lower the count, so its address is not handed straight
    // to the next one. Hosts given mac= count too.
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
        // A broadcast carries no port, so for= without probe=yes is refused rather than ignored.
        // With probe=yes and no for=, the probe is for port 1.
        if (!probes)
            throw UsageError("host: for= names the port of a probe: it goes with probe=yes");
        // The limit is eight whatever the gateway's port count, so a host can send a probe for a
        // port this gateway lacks.
        for_port = static_cast<int>(parse_number(it->second, "for", 1, kEightPorts));
    }
    // One bit per port, with port 1 lowest: for=3 gives 0x04 and for=8 gives 0x80, the highest bit
    // of the byte.
    h.port_bit = static_cast<std::uint8_t>(1u << (for_port - 1));
    if (auto it = s.find("ethertype"); it != s.end()) {
        const std::optional<std::uint32_t> v = parse_hex(it->second, 4);
        // Four hex digits fit the 16-bit field. Values below kMinEtherType are refused because
        // Ethernet reads small numbers there as a frame length.
        if (!v || *v < kMinEtherType)
            throw UsageError("ethertype=" + it->second +
                             ": an EtherType is a hex number from 0x0600 to 0xffff");
        h.ethertype = static_cast<std::uint16_t>(*v);
    }
    check_free(p);
    Element e{Kind::Host, 0, {}, {p}, h};
    plug(e);
    elements_.push_back(e);
    // Counted after the plug has succeeded, so a refused host does not use up a default address.
    ++hosts_made_;
    const std::string what =
        probes ? "a probe of another station for port " + std::to_string(for_port) : "a broadcast";
    timeline_.note("host " + mac_text(h.mac) + " plugged into " + place_text(p) + ": " + what +
                   " every " + duration_text(h.period));
}

void Session::cmd_unhost(const Words &w, const Location &) {
    arg_count(w, 1, 1);
    gateway();
    const Place p = place_arg(w[1].text);
    for (std::size_t i = 0; i < elements_.size(); ++i)
        if (elements_[i].kind == Kind::Host && elements_[i].places[0] == p) {
            // The address is taken out before remove_element erases the entry it comes from.
            const std::string mac = mac_text(elements_[i].host.mac);
            remove_element(i);
            timeline_.note("host " + mac + " on " + place_text(p) + " unplugged");
            return;
        }
    throw UsageError("unhost: there is no host on " + place_text(p));
}

} // namespace loopsim
