/* session.hpp - one loopsim session: the simulated gateway, the LAN the
 * script built around it, the timeline, and the commands that drive them.
 *
 * The module keeps global state, so a session has one gateway. `gateway`
 * configures it and is refused while the module is loaded ("unload first");
 * when it changes an unloaded gateway, the LAN built so far is plugged into
 * the new one. Commands that need a gateway before any `gateway` line get
 * the default one.
 *
 * The commands live in files by concern: session.cpp (running a line,
 * help), session_gateway.cpp, session_lan.cpp, session_checks.cpp (time,
 * control files, expect) and session_status.cpp (status, dmesg, capture). */
#pragma once

#include "commands.hpp"
#include "output.hpp"
#include "timeline.hpp"
#include "words.hpp"

#include "sim/gateway.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loopsim {

struct Options {
    bool verbose = false; /* every frame and switch request in the timeline */
    /* Set (by a signal handler) to stop a run at the current instant. */
    const std::atomic<bool> *interrupt = nullptr;
};

/* Where a command came from, for messages: "demo.sim:12". */
struct Location {
    std::string source;
    int line = 0;
    std::string text() const { return line > 0 ? source + ":" + std::to_string(line) : source; }
};

class Session {
  public:
    Session(Output &out, Options options);
    ~Session();
    Session(const Session &) = delete;
    /* LAN ports of the eight-port layout. */
    static constexpr int kEightPorts = 8;
    Session &operator=(const Session &) = delete;

    /* Runs one line. Throws UsageError for a command that cannot run (it
     * changed nothing); a failed check is reported and counted instead. */
    void execute(std::string_view line, const Location &where);

    /* The commands, as the table in commands.cpp names them. Each throws
     * UsageError when its words are wrong. */
    using Words = std::vector<Word>;
    void cmd_gateway(const Words &w, const Location &where);
    void cmd_load(const Words &w, const Location &where);
    void cmd_unload(const Words &w, const Location &where);
    void cmd_cable(const Words &w, const Location &where);    /* and uncable */
    void cmd_loopback(const Words &w, const Location &where); /* and unloopback */
    void cmd_hub(const Words &w, const Location &where);
    void cmd_unhub(const Words &w, const Location &where);
    void cmd_host(const Words &w, const Location &where);
    void cmd_unhost(const Words &w, const Location &where);
    void cmd_run(const Words &w, const Location &where);
    void cmd_cat(const Words &w, const Location &where);
    void cmd_echo(const Words &w, const Location &where);
    void cmd_expect(const Words &w, const Location &where);
    void cmd_status(const Words &w, const Location &where);
    void cmd_dmesg(const Words &w, const Location &where);
    void cmd_capture(const Words &w, const Location &where);
    void cmd_verbose(const Words &w, const Location &where);
    void cmd_help(const Words &w, const Location &where);
    void cmd_quit(const Words &w, const Location &where);
    void cmd_summary(const Words &w, const Location &where);

    /* Checks passed and failed, and per port its shutdowns, reopenings and
     * downtime (text, or one JSON object with --json). Nothing when nothing
     * was checked and no module was loaded. */
    void print_summary(bool even_if_empty = false);

    bool quit_requested() const { return quit_; }
    /* Checks (expect, run until) that failed so far. */
    int failures() const { return failures_; }
    int passed() const { return passed_; }
    /* Simulated time since the module was loaded (since boot before that). */
    Tick now() const;
    void set_capture(const std::string &path);

  private:
    struct Place {
        int port = 0;    /* a LAN port, or */
        std::string hub; /* the name of a hub */
        bool operator==(const Place &) const = default;
    };
    enum class Kind { Cable, Loopback, Hub, Host };
    struct Element {
        Kind kind;
        sim::ElementId id = 0;
        std::string name; /* hubs */
        std::vector<Place> places;
        sim::HostConfig host{};
    };

    sim::Gateway &gateway();
    void make_gateway(const sim::Config &config);
    void plug(Element &e);
    int port_arg(std::string_view text) const;
    Place place_arg(std::string_view text) const;
    std::string place_text(const Place &p) const;
    std::string point_text(const sim::Point &p) const;
    const Element *element_on(const Place &p, Kind kind) const;
    const Element *element_on_port(int port) const;
    void check_free(const Place &p) const;
    void remove_element(std::size_t index);
    std::string proc_path(std::string_view command, std::string_view path) const;
    bool port_shut(int port);
    void run_for(const Words &w, const Location &where);
    void expect(const Words &w, const Location &where);
    /* Why a run until on this port did not come true: the instants it changed. */
    std::vector<std::string> until_detail(int port, bool want_shut) const;
    bool phy_on(int port);
    bool link_up(int port);
    std::string plugged_text(int port) const;
    std::string gateway_text() const;
    /* A line for each shut port: since when, why, when it comes back. */
    std::string why_text(const std::string &status, const std::string &types) const;
    void fail(const Location &where, const std::string &what,
              const std::vector<std::string> &detail = {});

    /* Throws FatalError once a write of the output has failed or the LAN
     * reached a hard limit. */
    void check_output();
    bool interrupted() const { return interrupt_ != nullptr && interrupt_->load(); }

    Output &out_;
    const std::atomic<bool> *interrupt_;
    Timeline timeline_;
    std::optional<sim::Gateway> gw_;
    sim::Config config_{};
    std::vector<Element> elements_;
    int hosts_made_ = 0;
    bool described_ = false; /* the gateway's configuration was printed */
    int failures_ = 0;
    int passed_ = 0;
    bool ever_loaded_ = false;
    bool quit_ = false;
};

} // namespace loopsim
