/* jit_peer.cpp - the receive hook's acceptance test compiled by the kernel's
 * BPF JIT: loads probe_accept.bpf.o (a socket filter and an XDP program that
 * take exactly the frames the hook takes in the standard profile), checks
 * each program's verdict on every benchmark frame, then times it with the
 * kernel's test run (BPF_PROG_TEST_RUN: the program run `repeat` times on one
 * frame, the kernel reports the mean time per run). The same is timed for an
 * empty program ("return 0") of the same type on the same frame: the test
 * run's own cost per run, subtracted to give the program's.
 *
 *   jit_peer [--object FILE] [--repeat N] [--rounds R] [--out FILE]
 *
 * Prints a table; --out also writes one tab-separated row per frame and
 * program type for bench/report.py. When BPF cannot be used here (no root,
 * no CAP_BPF, no BPF in the kernel) it prints "not measured: WHY" (also to
 * --out) and exits 0; a wrong verdict or a failed test run exits 1. */
#include "frames.hpp"
#include "probe_config.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bench::Frame;

struct Case {
    std::string name;
    Frame frame;
    bool is_probe;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const bench::FrameCase &c : bench::non_probe_cases())
        out.push_back({c.name, c.frame, c.is_probe});
    for (const bench::ProbeCase &c : bench::probe_cases())
        out.push_back({c.name, c.frame, true});
    return out;
}

/* libbpf's messages: warnings and errors only, kept for the report. */
std::string libbpf_log;
int keep_libbpf_message(enum libbpf_print_level level, const char *fmt, va_list args) {
    if (level == LIBBPF_DEBUG)
        return 0;
    char buf[1024];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    libbpf_log += buf;
    return n;
}

std::string jit_setting() {
    std::ifstream f("/proc/sys/net/core/bpf_jit_enable");
    std::string v;
    if (!(f >> v))
        return "unknown (no /proc/sys/net/core/bpf_jit_enable)";
    return v;
}

/* One program of the object, as the kernel holds it. */
struct Program {
    std::string name;
    int fd = -1;
    unsigned xlated_insns = 0; /* after the verifier's rewrites */
    unsigned jited_bytes = 0;  /* 0 when the kernel interprets it */
};

class Peer {
  public:
    explicit Peer(const std::string &path) {
        libbpf_set_print(keep_libbpf_message);
        obj_ = bpf_object__open_file(path.c_str(), nullptr);
        if (!obj_) {
            error_ = "cannot open " + path + ": " + std::strerror(errno);
            obj_ = nullptr;
            return;
        }
        if (!set_config())
            return;
        if (bpf_object__load(obj_) != 0) {
            const int e = errno;
            error_ = "the kernel refused the programs (" + std::string(std::strerror(e)) + ")";
            if (e == EPERM || e == EACCES)
                error_ += ": loading BPF programs needs root or CAP_BPF with CAP_NET_ADMIN";
            return;
        }
        for (const char *name : {"probe_socket", "probe_xdp", "empty_socket", "empty_xdp"}) {
            bpf_program *p = bpf_object__find_program_by_name(obj_, name);
            if (!p) {
                error_ = std::string("no program ") + name + " in " + path;
                return;
            }
            Program prog{name, bpf_program__fd(p)};
            bpf_prog_info info{};
            __u32 size = sizeof info;
            if (bpf_obj_get_info_by_fd(prog.fd, &info, &size) == 0) {
                prog.xlated_insns = info.xlated_prog_len / 8;
                prog.jited_bytes = info.jited_prog_len;
            }
            programs_.push_back(prog);
        }
    }
    ~Peer() { bpf_object__close(obj_); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    const std::string &error() const { return error_; }
    const Program &program(const std::string &name) const {
        return *std::find_if(programs_.begin(), programs_.end(),
                             [&](const Program &p) { return p.name == name; });
    }

  private:
    /* The gateway's station MAC, probe EtherType and layout, as the
     * libpcap peer gets them; every port's probes are taken. */
    bool set_config() {
        bpf_map *rodata = nullptr;
        bpf_map *m;
        bpf_object__for_each_map(m, obj_) {
            const char *n = bpf_map__name(m);
            if (n && std::strstr(n, ".rodata"))
                rodata = m;
        }
        std::size_t size = 0;
        const void *init = rodata ? bpf_map__initial_value(rodata, &size) : nullptr;
        if (!init || size < sizeof(probe_config)) {
            error_ = "the object has no read-only data for the configuration";
            return false;
        }
        /* The configuration is the only read-only datum of the object. */
        std::vector<unsigned char> data(static_cast<const unsigned char *>(init),
                                        static_cast<const unsigned char *>(init) + size);
        probe_config cfg{};
        std::copy(bench::kStationMac.begin(), bench::kStationMac.end(), cfg.station_mac);
        cfg.ethertype = bench::kProbeEtherType;
        cfg.port_count = DEFAULT_LAYOUT_FLAGS;
        cfg.accept_mask = (1u << DEFAULT_LAYOUT_FLAGS) - 1;
        std::memcpy(data.data(), &cfg, sizeof cfg);
        if (bpf_map__set_initial_value(rodata, data.data(), data.size()) != 0) {
            error_ = "cannot set the configuration in the read-only data";
            return false;
        }
        return true;
    }

    bpf_object *obj_ = nullptr;
    std::vector<Program> programs_;
    std::string error_;
};

/* A socket filter's test run takes the first 14 bytes for a link header and
 * strips them before the program runs; on a packet socket the filter sees the
 * frame from its first byte. A copy of the frame's own header in front makes
 * the program see what it would see there. */
Frame as_test_input(const Frame &frame, bool socket_filter) {
    if (!socket_filter)
        return frame;
    Frame in(frame.begin(), frame.begin() + 14);
    in.insert(in.end(), frame.begin(), frame.end());
    return in;
}

struct RunResult {
    bool ok = false;
    __u32 retval = 0;
    __u32 ns = 0; /* mean per run */
    std::string error;
};

RunResult test_run(int fd, const Frame &input, unsigned repeat) {
    Frame out(input.size() + 256);
    LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = input.data(), .data_out = out.data(),
                .data_size_in = static_cast<__u32>(input.size()),
                .data_size_out = static_cast<__u32>(out.size()),
                .repeat = static_cast<int>(repeat));
    RunResult r;
    if (bpf_prog_test_run_opts(fd, &opts) != 0) {
        r.error = std::strerror(errno);
        return r;
    }
    r.ok = true;
    r.retval = opts.retval;
    r.ns = opts.duration;
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Timing {
    double prog_ns;      /* median over the rounds of the mean per run */
    double empty_ns;     /* the same for the empty program */
    double net_ns;       /* median of the rounds' differences (each round times both) */
    double lo_ns, hi_ns; /* lowest and highest difference */
};

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"The receive hook's acceptance test as eBPF programs, JIT-compiled by the "
                 "kernel and timed with its test run"};
    std::string object = PROBE_BPF_OBJECT;
    unsigned repeat = 1000000;
    unsigned rounds = 11;
    std::string out_path;
    app.add_option("--object", object, "the compiled BPF object")->check(CLI::ExistingFile);
    app.add_option("--repeat", repeat, "runs per test run")->check(CLI::Range(1u, 100000000u));
    app.add_option("--rounds", rounds, "test runs per program and frame (the median is taken)")
        ->check(CLI::Range(1u, 101u));
    app.add_option("--out", out_path, "also write tab-separated rows here");
    CLI11_PARSE(app, argc, argv);

    std::ofstream out;
    if (!out_path.empty()) {
        out.open(out_path);
        if (!out) {
            std::fprintf(stderr, "jit_peer: cannot write %s\n", out_path.c_str());
            return 2;
        }
    }
    const std::string jit = jit_setting();
    std::printf("bpf_jit_enable = %s (%s)\n", jit.c_str(),
                jit == "0" ? "programs are interpreted" : "programs are JIT-compiled");
    if (out)
        out << "jit_enable\t" << jit << "\n";

    Peer peer(object);
    if (!peer.error().empty()) {
        std::printf("not measured: %s\n", peer.error().c_str());
        if (!libbpf_log.empty())
            std::printf("libbpf said:\n%s", libbpf_log.c_str());
        if (out)
            out << "not_measured\t" << peer.error() << "\n";
        return 0;
    }

    struct Type {
        const char *label;
        const char *prog;
        const char *empty;
        bool socket_filter;
        __u32 taken; /* return value for a returning probe; others pass */
    };
    const Type types[] = {{"socket", "probe_socket", "empty_socket", true, 0},
                          {"xdp", "probe_xdp", "empty_xdp", false, XDP_DROP}};
    for (const Type &t : types) {
        const Program &p = peer.program(t.prog);
        std::printf("%-12s %4u instructions after the verifier, %5u bytes JIT-compiled%s\n", t.prog,
                    p.xlated_insns, p.jited_bytes, p.jited_bytes ? "" : " (not JIT-compiled)");
        if (out)
            out << "program\t" << t.label << "\t" << p.xlated_insns << "\t" << p.jited_bytes
                << "\n";
    }

    const std::vector<Case> frames = cases();
    /* Every verdict first, as the other peers check theirs before timing. */
    for (const Type &t : types)
        for (const Case &c : frames) {
            const RunResult r =
                test_run(peer.program(t.prog).fd, as_test_input(c.frame, t.socket_filter), 1);
            if (!r.ok) {
                std::printf("not measured: the kernel's test run failed (%s)\n", r.error.c_str());
                if (out)
                    out << "not_measured\tthe kernel's test run failed (" << r.error << ")\n";
                return 0;
            }
            const bool taken = t.socket_filter ? r.retval != 0 : r.retval == t.taken;
            if (taken != c.is_probe) {
                std::fprintf(stderr, "jit_peer: %s %s the frame %s (returned %u); the hook %s it\n",
                             t.prog, taken ? "takes" : "passes", c.name.c_str(), r.retval,
                             c.is_probe ? "takes" : "passes");
                return 1;
            }
        }

    std::printf(
        "\n%u runs per test run, %u rounds, each timing the empty program and then the program;\n"
        "medians over the rounds; net = program - empty program, per round\n\n",
        repeat, rounds);
    std::printf("%-26s %-7s %10s %10s %10s %15s\n", "frame", "type", "ns/run", "empty ns", "net ns",
                "net range");
    for (const Case &c : frames)
        for (const Type &t : types) {
            const Frame input = as_test_input(c.frame, t.socket_filter);
            std::vector<double> prog, empty, net;
            for (unsigned i = 0; i < rounds; i++) {
                const RunResult e = test_run(peer.program(t.empty).fd, input, repeat);
                const RunResult r = test_run(peer.program(t.prog).fd, input, repeat);
                if (!e.ok || !r.ok) {
                    std::fprintf(stderr, "jit_peer: a timed test run failed (%s)\n",
                                 (e.ok ? r.error : e.error).c_str());
                    return 1;
                }
                empty.push_back(e.ns);
                prog.push_back(r.ns);
                net.push_back(static_cast<double>(r.ns) - static_cast<double>(e.ns));
            }
            const Timing tm{median(prog), median(empty), median(net),
                            *std::min_element(net.begin(), net.end()),
                            *std::max_element(net.begin(), net.end())};
            std::ostringstream range;
            range << tm.lo_ns << " to " << tm.hi_ns;
            std::printf("%-26s %-7s %10.0f %10.0f %10.1f %15s\n", c.name.c_str(), t.label,
                        tm.prog_ns, tm.empty_ns, tm.net_ns, range.str().c_str());
            if (out)
                out << "frame\t" << c.name << "\t" << t.label << "\t" << (c.is_probe ? 1 : 0)
                    << "\t" << tm.prog_ns << "\t" << tm.empty_ns << "\t" << tm.net_ns << "\t"
                    << tm.lo_ns << "\t" << tm.hi_ns << "\n";
        }
    std::printf("\n(the kernel reports whole nanoseconds per run: the net figure of a cheap path "
                "is within a nanosecond or two of zero)\n");
    return 0;
}
