/* main.cpp - loopdetectd: the loop detection module on this machine's LAN
 * interfaces, its control files over FUSE, stopped by SIGTERM or SIGINT with
 * every port it shut reopened. */
#include "control_fs.hpp"
#include "logging.hpp"
#include "options.hpp"
#include "service.hpp"
#include "system.hpp"

#include "linux_backend/event_loop.hpp"
#include "linux_backend/gateway.hpp"
#include "linux_backend/netif.hpp"
#include "linux_backend/shut_record.hpp"

#include "host_kernel/proc.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <sys/signalfd.h>
#include <unistd.h>

using namespace linux_backend;

namespace {

using loopdetectd::kExitBadInput;

// Takes the daemon from parsed options to its exit status. run() first makes the checks that can
// refuse a start, then opens the shut record, the gateway and the control files, brings back ports
// an earlier instance left down, loads the module and hands over to one event loop for timers,
// frames, control requests and signals. After the loop the module is unloaded before the record is
// looked at, since the ports it still lists decide the exit status. Objects are declared after
// those they refer to, so an early return destroys the users first.
constexpr int kExitRuntimeFailure = 1;

/* A setting the daemon cannot start with, found once the module runs. */
struct StartRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int fail(const std::string &line, int status = kExitBadInput) {
    std::cerr << "loopdetectd: " << line << "\n";
    return status;
}

/* Signals arrive through a signalfd in the event loop. */
int block_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    // A write to a closed pipe or socket then fails with EPIPE instead of killing the process
    // while ports are shut.
    std::signal(SIGPIPE, SIG_IGN);
    return ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

int run(const loopdetectd::Options &opt) {
    loopdetectd::Logger logger(opt.verbose);
    loopdetectd::Service service(opt, logger);
    LogSink log = service.sink();

    /* Nothing below changes an interface until every check has passed. */
    if (std::string why = loopdetectd::check_privileges(!opt.netns.empty()); !why.empty())
        return fail(why);
    const int signal_fd = block_signals();
    if (signal_fd < 0)
        return fail("cannot set up signal handling", kExitRuntimeFailure);
    if (!opt.netns.empty())
        if (std::string why = loopdetectd::join_netns(opt.netns); !why.empty())
            return fail(why);
    if (std::string why = check_config(opt.gateway, interface_exists); !why.empty())
        return fail(why);

    if (!opt.foreground) {
        if (std::string warning = loopdetectd::syslog_socket_warning(); !warning.empty())
            std::cerr << "loopdetectd: " << warning << "\n";
        loopdetectd::detach_from_terminal();
    }

    std::string error;
    std::unique_ptr<ShutRecord> record = ShutRecord::open(opt.state_file, error);
    if (!record)
        return fail(error);
    /* A start that fails leaves no record of its own behind. */
    struct RecordGuard {
        ShutRecord &record;
        bool started = false;
        ~RecordGuard() {
            if (!started)
                record.finish();
        }
    } record_guard{*record};
    std::unique_ptr<Gateway> gw = Gateway::open(opt.gateway, log, error);
    if (!gw)
        return fail(error);
    gw->set_verbose(opt.verbose);

    bool created_dir = false;
    if (std::string why = loopdetectd::prepare_control_dir(opt.control_dir, created_dir, log);
        !why.empty())
        return fail(why);
    loopdetectd::ControlFs::Handlers handlers;
    handlers.list = [] { return host_kernel::proc_paths(); };
    handlers.read = [&gw](std::string_view path, std::string &text) {
        return gw->as_control_file([&] {
            host_kernel::ProcRead r = host_kernel::read_proc_file(path);
            text = std::move(r.text);
            return r.error;
        });
    };
    handlers.write = [&gw](std::string_view path, std::span<const char> bytes) {
        return gw->as_control_file([&] { return host_kernel::write_proc_file_raw(path, bytes); });
    };
    service.watch_control_files(handlers);
    std::unique_ptr<loopdetectd::ControlFs> control =
        loopdetectd::ControlFs::mount(opt.control_dir, handlers, ::geteuid() == 0, error);
    if (!control) {
        if (created_dir)
            ::rmdir(opt.control_dir.c_str());
        return fail(error);
    }

    /* From here on interfaces change: first what a killed instance left down. */
    const unsigned long long netns = current_netns();
    std::vector<ShutPort> kept = gw->bring_back(record->left_over(), netns, record->path());
    record_guard.started = true;
    if (std::string why = record->begin(static_cast<long>(::getpid()), netns, std::move(kept));
        !why.empty())
        log(LogLevel::Error, why + " (shut ports will not survive a crash)");
    gw->set_record(record.get());

    int status = 0;
    try {
        EventLoop loop([&gw] { gw->run_timers(); });
        gw->load();
        control->refresh(); /* the module has made its files */
        if (std::string why = service.start(*gw, loop); !why.empty())
            throw StartRefused(why);
        gw->serve(loop);
        struct Serving {
            Gateway &gw;
            ~Serving() { gw.stop_serving(); } /* the loop goes first */
        } serving{*gw};
        loop.watch(control->fd(), [&] {
            if (!control->serve()) {
                log(LogLevel::Error, "the control files at " + opt.control_dir +
                                         " were unmounted from outside; stopping");
                status = kExitRuntimeFailure;
                loop.stop();
            }
        });
        loop.watch(signal_fd, [&] {
            signalfd_siginfo si;
            while (::read(signal_fd, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si))) {
                if (si.ssi_signo == SIGUSR1) {
                    gw->log_stats();
                    continue;
                }
                if (si.ssi_signo == SIGHUP) {
                    service.reload();
                    continue;
                }
                log(LogLevel::Notice, std::string("stopping on ") + ::strsignal(si.ssi_signo));
                loop.stop();
            }
        });

        std::string ports;
        for (unsigned p = 1; p <= gw->port_count(); p++)
            ports += (p > 1 ? ", " : "") + std::to_string(p) + "=" + gw->port(p).name +
                     (gw->port(p).mii ? " (mii)" : "");
        const std::string running = "running on ports " + ports + ", station MAC " +
                                    format_mac(gw->station_mac()) + ", control files in " +
                                    opt.control_dir + "/kelvra";
        log(LogLevel::Notice, running);
        loopdetectd::ready();
        if (!opt.foreground) {
            logger.use_syslog();
            log(LogLevel::Notice, running); /* the terminal had it; the log has it too */
        }
        service.ready();
        loop.run();
        service.stopping();
        gw->unload(); /* every port the module shut comes back up */
    } catch (const StartRefused &e) {
        log(LogLevel::Error, e.what());
        gw->unload();
        status = kExitBadInput;
    } catch (const std::exception &e) {
        log(LogLevel::Error, std::string("stopping after a failure: ") + e.what());
        gw->unload();
        status = kExitRuntimeFailure;
    }

    /* Every port this instance shut is up again, or named here and kept. */
    std::string failed;
    std::size_t others = 0;
    for (const ShutPort &entry : record->ports()) {
        if (!entry.own()) {
            others++;
            continue;
        }
        std::string which = entry.name;
        for (unsigned p = 1; p <= gw->port_count(); p++)
            if (gw->port(p).name == entry.name)
                which = "port " + std::to_string(p) + " (" + entry.name + ")";
        failed += (failed.empty() ? "" : ", ") + which;
    }
    if (!failed.empty()) {
        log(LogLevel::Error, "could not bring back up " + failed + "; " + record->path() +
                                 " keeps them for the next start");
        status = kExitRuntimeFailure;
    }
    if (others != 0)
        log(LogLevel::Notice, record->path() + " keeps " + std::to_string(others) +
                                  " entries this instance could not handle");
    record->finish();
    control.reset();
    if (created_dir)
        ::rmdir(opt.control_dir.c_str());
    log(LogLevel::Notice, "stopped");
    return status;
}

} // namespace

int main(int argc, char **argv) {
    auto parsed = loopdetectd::parse_options(argc, argv);
    // An int means there is nothing to run: 0 after --help, the bad-input status after an error.
    if (const int *status = std::get_if<int>(&parsed))
        return *status;
    try {
        // An exception that run() does not catch itself, such as one from opening the gateway,
        // ends here with status 1.
        return run(std::get<loopdetectd::Options>(parsed));
    } catch (const std::exception &e) {
        return fail(e.what(), kExitRuntimeFailure);
    }
}
