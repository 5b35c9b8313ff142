/* session.hpp - one loopsim session: the simulated gateway, the LAN the
 * script built around it, the timeline, and the commands that drive them.
 *
 * The module keeps global state, so a session has one gateway. `gateway`
 * configures it and is refused while the module is loaded ("unload first");
 * when it changes an unloaded gateway, the LAN built so far is plugged into
 * the new one. Commands that need a gateway before any `gateway` line get
 * the default one. */
#pragma once

#include "output.hpp"
#include "timeline.hpp"
#include "words.hpp"

#include "sim/gateway.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loopsim {

struct Options {
    bool verbose = false; /* every frame and switch request in the timeline */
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
    Session &operator=(const Session &) = delete;

    /* Runs one line. Throws UsageError for a command that cannot run (it
     * changed nothing); a failed check is reported and counted instead. */
    void execute(std::string_view line, const Location &where);

    bool quit_requested() const { return quit_; }
    /* Checks (expect, run until) that failed so far. */
    int failures() const { return failures_; }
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

    void run_command(const std::vector<Word> &w, const Location &where);

    void cmd_gateway(const std::vector<Word> &w);
    void cmd_load(const std::vector<Word> &w);
    void cmd_unload(const std::vector<Word> &w);
    void cmd_cable(const std::vector<Word> &w, bool plug);
    void cmd_loopback(const std::vector<Word> &w, bool plug);
    void cmd_hub(const std::vector<Word> &w);
    void cmd_unhub(const std::vector<Word> &w);
    void cmd_host(const std::vector<Word> &w);
    void cmd_unhost(const std::vector<Word> &w);
    void cmd_run(const std::vector<Word> &w, const Location &where);
    void cmd_cat(const std::vector<Word> &w);
    void cmd_echo(const std::vector<Word> &w);
    void cmd_expect(const std::vector<Word> &w, const Location &where);
    void cmd_status(const std::vector<Word> &w);
    void cmd_dmesg(const std::vector<Word> &w);
    void cmd_capture(const std::vector<Word> &w);
    void cmd_help(const std::vector<Word> &w);
    void cmd_quit(const std::vector<Word> &w);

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
    bool phy_on(int port);
    bool link_up(int port);
    std::string plugged_text(int port) const;
    std::string gateway_text() const;
    void fail(const Location &where, const std::string &what,
              const std::vector<std::string> &detail = {});

    Output &out_;
    Timeline timeline_;
    std::optional<sim::Gateway> gw_;
    sim::Config config_{};
    std::vector<Element> elements_;
    int hosts_made_ = 0;
    bool described_ = false; /* the gateway's configuration was printed */
    int failures_ = 0;
    bool quit_ = false;
};

} // namespace loopsim
