/* probe_config.h - what the JIT peer's programs need to know of the gateway,
 * set by the loader in the programs' read-only data before they are loaded
 * (the verifier then treats it as constant). Shared by the BPF source and
 * the loader; plain C, no kernel or libbpf headers. */
#ifndef LOOPDETECT_BENCH_PROBE_CONFIG_H
#define LOOPDETECT_BENCH_PROBE_CONFIG_H

struct probe_config {
    unsigned char station_mac[6]; /* source MAC of our own probes */
    unsigned short ethertype;     /* probe EtherType, host order */
    unsigned int port_count;      /* LAN ports of the layout (per-port flags) */
    unsigned int accept_mask;     /* bit p-1: probes that left by port p are taken */
};

#endif
