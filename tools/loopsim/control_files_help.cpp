/* control_files_help.cpp - the control-file reference. */
#include "control_files_help.hpp"

#include <array>

namespace loopsim {
namespace {

// Answers help requests about the module's control files from a fixed table of texts.
// control_file_help() walks the table once and collects the entries asked for, either all of them
// or the one that matches() accepts by bare name or by path. A name that fits no entry yields an
// empty string, which is how the caller learns that the topic is unknown.
struct FileHelp {
    std::string_view name;
    std::string_view text;
};

// The texts are printed as they stand, never rewrapped, so line breaks and column alignment must
// be set by hand here. Each text must end in a newline, because control_file_help() adds just one
// more to make the blank line between entries. Names are stored without a directory, the form
// matches() compares against.
constexpr std::array kFiles = std::to_array<FileHelp>({
    {"loop_detect",
     "/proc/kelvra/loop_detect  (read, write)\n"
     "  Read: the parameter table, a header line, then one line a row: INDEX  NAME=VALUE.\n"
     "  Write: \"INDEX  VALUE\" (two blanks): one row. The same text again changes nothing, not\n"
     "  even a timer. A line without an index and a value logs 'usage: <num>  <value>' and is\n"
     "  taken; index 7 or more is refused (Bad address).\n"
     "    0  Enable=Yes               Yes: probing on; any other text: off\n"
     "    1  LoopExistPeriod=5        seconds between probe cycles (0 counts as 1); a pending\n"
     "                                cycle moves to now + the new period\n"
     "    2  LoopCancelPeriod=300     seconds of the recovery period (0 counts as 1); a shutdown\n"
     "                                arms the recovery one second shorter; a pending one moves\n"
     "                                to now + the new period\n"
     "    3  VlanTag=untagged         probe tags: entries split by ',', each up to two decimal\n"
     "                                VLAN ids split by '/' (100/200,300: two frame sets, tags\n"
     "                                200 and 100 with 100 outermost, then 300); at most 20\n"
     "    4  EthernetType=0xFFFA      the probes' EtherType, hex (0 counts as 0xFFFA)\n"
     "    5  LOOP_DETECT_EANBLE_PORT=0x1F  ports whose returning probes count, hex mask:\n"
     "                                bit p-1 is port p (0x1F: ports 1 to 5), cut to the ports\n"
     "                                the gateway has (0xFF in the eight-port layout)\n"
     "    6  LOOP_AUTO_SHUT_LAN=0x1F  ports the module may shut, the same kind of mask\n"},
    {"loop_lanstatus",
     "/proc/kelvra/loop_lanstatus  (read, write)\n"
     "  Per-port acceptance flags: a probe sent for a port whose flag is 0 is not taken as a\n"
     "  probe. Read: default layout five values \"1  1  1  1 1\" (ports 1 to 5: the flags exist\n"
     "  for five ports whatever the port count, and a single blank goes before the fifth);\n"
     "  eight-port layout eight values. Write: \"INDEX  VALUE\", INDEX 0 for port 1 up to the\n"
     "  port count less one; other indexes are refused (Bad address). Each write is logged.\n"},
    {"operate_lanport",
     "/proc/kelvra/operate_lanport  (write only; operator edition only)\n"
     "  \"PORT  0|1\": 0 closes the port by hand and puts it to sleep (the recovery cycle leaves\n"
     "  it shut), 1 opens it and wakes it; PORT 0 acts on every port (1 to 4, 1 to 8 in the\n"
     "  eight-port layout). Other values are refused (Bad address). Reading it gives\n"
     "  'Input/output error', as on the gateway: status tells which ports are shut and why.\n"},
    {"loop_detect_status",
     "/proc/kelvra/loop_detect_status  (read only)\n"
     "  Eight characters, ports 1 to 8 from the left: 1 shut by the module (a loop, or by\n"
     "  hand), 0 open. 00100000: port 3 is shut. Always eight, whatever the port count.\n"},
    {"loop_detect_status2",
     "/proc/kelvra/loop_detect_status2  (read only)\n"
     "  One character a port, the loop type last found there: 0 none, 1 a port's own probe\n"
     "  came back in on it (a looped device, a loop behind one port), 2 a probe crossed from\n"
     "  one port to another (both ends get 2). Four characters in the default layout (ports 1\n"
     "  to 4), eight in the eight-port layout. Reopening a port clears its type.\n"},
});

// At most one prefix is removed, and the rest must equal the file name in full.
// "kelvra/loop_detect" therefore finds loop_detect but not loop_detect_status, while
// "proc/kelvra/loop_detect", without the leading slash, finds nothing.
bool matches(std::string_view name, std::string_view file) {
    constexpr std::string_view kDir = "/proc/kelvra/";
    // The else matters: the short prefix is tried only when the long one is absent. The 7 below is
    // the length of "kelvra/" and must change with it.
    if (name.starts_with(kDir))
        name.remove_prefix(kDir.size());
    else if (name.starts_with("kelvra/"))
        name.remove_prefix(7);
    return name == file;
}

} // namespace

std::string control_file_help(std::string_view name) {
    std::string out;
    // This topic bypasses matches() and takes every entry, in table order.
    const bool all = name == "control-files";
    // The separator goes before an entry and only when something is already in out, so neither a
    // single entry nor the whole list starts or ends with a blank line.
    for (const FileHelp &f : kFiles)
        if (all || matches(name, f.name))
            out += (out.empty() ? "" : "\n") + std::string(f.text);
    return out;
}

} // namespace loopsim
