/* soak.c - the load of the VM guests' soak, built static for each guest.
 *
 *   soak frames SECONDS IFACE...   raw frames into the LAN side, as fast as
 *                                  the sockets take them
 *   soak proc SECONDS DIR SEED [BURST]
 *                                  random and valid writes to the control
 *                                  files in DIR, reads in random chunk sizes,
 *                                  a millisecond's rest after every BURST
 *                                  files opened (run_proc says why)
 *
 * frames: random lengths 14..1518, many exactly 95, 99, 103 or 107 bytes;
 * probe-shaped frames (broadcast, the probe's marks, random port bits,
 * marks and EtherTypes, zero, one or two 802.1Q tags); and probes the module
 * sent, captured on the same interfaces and replayed, as they are or with
 * one byte changed. Prints "frames SENT captured N replayed M".
 *
 * proc: prints "writes W rejected R reads N absent A malformed M torn T
 * paused P" (P: milliseconds spent waiting for memory, below);
 * every complete read of loop_detect is checked to be the listing's form
 * (header, then indexes 0..6 in order, "NAME=VALUE" each). A listing read in
 * one read call must have it (malformed ones are printed, exit status 1); one
 * read in random pieces while others write may be torn (counted).
 *
 * Every byte sent or written is from a seeded generator (the seed is
 * printed), so a run can be repeated.
 *
 * Both run at nice 10: they take whatever CPU is left, and the soak's own
 * steps (reloads, link flaps, the loop's toggles) keep their pace beside
 * them. At equal priority, five of these on the MIPS guest's two slow CPUs
 * left a step's shell commands so little that a 60 s soak managed one or two
 * reloads and as few link changes.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_IFACES 8
#define MAX_FRAME 1518
#define MAX_CAPTURED 32

static uint64_t rng_state;

static uint32_t rnd(void)
{
	/* xorshift64* */
	rng_state ^= rng_state >> 12;
	rng_state ^= rng_state << 25;
	rng_state ^= rng_state >> 27;
	return (uint32_t)((rng_state * 0x2545F4914F6CDD1DULL) >> 32);
}

static uint32_t below(uint32_t n)
{
	return n ? rnd() % n : 0;
}

static double now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void fill_random(unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (unsigned char)rnd();
}

/* ---- frames -------------------------------------------------------------------- */

static const unsigned char probe_mark1[6] = { 's', 'o', 'f', 'r', 'e', 'e' };
static const unsigned char probe_mark2[4] = { 'A', 'B', 'Y', 'Z' };

struct captured {
	unsigned char data[MAX_FRAME];
	size_t len;
};

static struct captured captured[MAX_CAPTURED];
static unsigned int n_captured;

/* A probe the module sent: broadcast, and the first mark after the
 * Ethernet header and up to two tags. */
static int is_probe(const unsigned char *f, size_t len)
{
	for (size_t off = 14; off <= 22 && off + sizeof(probe_mark1) <= len; off += 4) {
		if (memcmp(f + off, probe_mark1, sizeof(probe_mark1)) == 0)
			return f[0] == 0xFF && f[5] == 0xFF;
	}
	return 0;
}

static void capture(int fd)
{
	unsigned char buf[MAX_FRAME + 64];

	for (;;) {
		struct sockaddr_ll from;
		socklen_t from_len = sizeof(from);
		ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from,
				     &from_len);

		if (n <= 0)
			return;
		if (from.sll_pkttype == PACKET_OUTGOING || (size_t)n > MAX_FRAME ||
		    !is_probe(buf, (size_t)n))
			continue;
		struct captured *c =
			&captured[n_captured < MAX_CAPTURED ? n_captured++ : below(MAX_CAPTURED)];
		memcpy(c->data, buf, (size_t)n);
		c->len = (size_t)n;
	}
}

/* A frame shaped like a probe: marks, port-bit byte and the rest varied. */
static size_t probe_shaped(unsigned char *f)
{
	const unsigned int tags = below(3);
	size_t off = 12;

	memset(f, 0xFF, 6);
	fill_random(f + 6, 6);
	if (below(4) == 0 && n_captured)
		memcpy(f + 6, captured[0].data + 6, 6); /* the station MAC */
	for (unsigned int t = 0; t < tags; t++) {
		f[off] = 0x81;
		f[off + 1] = 0x00;
		f[off + 2] = (unsigned char)below(16);
		f[off + 3] = (unsigned char)rnd();
		off += 4;
	}
	if (below(2)) {
		f[off] = 0xFF; /* the default EtherType */
		f[off + 1] = 0xFA;
	} else {
		f[off] = (unsigned char)rnd();
		f[off + 1] = (unsigned char)rnd();
	}
	off += 2;
	const size_t len = off + 81;
	memset(f + off, 0, len - off);
	memcpy(f + off, probe_mark1, sizeof(probe_mark1));
	memcpy(f + off + 6, probe_mark2, sizeof(probe_mark2));
	if (below(4) == 0)
		f[off + below(10)] = (unsigned char)rnd(); /* a mark off by a byte */
	f[off + 10] = below(2) ? (unsigned char)(1u << below(8)) : (unsigned char)rnd();
	if (below(8) == 0)
		f[off + 11] = (unsigned char)rnd();
	return len;
}

static size_t next_frame(unsigned char *f)
{
	static const size_t special[] = { 95, 99, 103, 107 };
	const uint32_t kind = below(100);
	size_t len;

	if (kind < 30) {
		len = 14 + below(MAX_FRAME - 14 + 1);
		fill_random(f, len);
		if (below(2))
			memset(f, 0xFF, 6);
	} else if (kind < 55) {
		len = special[below(4)];
		fill_random(f, len);
		if (below(2))
			memset(f, 0xFF, 6);
	} else if (kind < 80 || !n_captured) {
		len = probe_shaped(f);
	} else {
		const struct captured *c = &captured[below(n_captured)];

		len = c->len;
		memcpy(f, c->data, len);
		if (below(2))
			f[below((uint32_t)(len < 40 ? len : 40))] = (unsigned char)rnd();
	}
	return len;
}

/* A packet socket on one interface: for sending only (protocol 0, nothing
 * is queued to it), or for capturing what comes in from the other side. */
static int open_iface(const char *name, int capturing)
{
	struct sockaddr_ll sll = { 0 };
	const int one = 1;
	int fd = socket(AF_PACKET, SOCK_RAW, capturing ? htons(ETH_P_ALL) : 0);

	if (fd < 0) {
		perror("soak: socket");
		return -1;
	}
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = capturing ? htons(ETH_P_ALL) : 0;
	sll.sll_ifindex = (int)if_nametoindex(name);
	if (!sll.sll_ifindex || bind(fd, (struct sockaddr *)&sll, sizeof(sll)) < 0 ||
	    (capturing &&
	     setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one)) < 0)) {
		fprintf(stderr, "soak: interface %s: %s\n", name, strerror(errno));
		close(fd);
		return -1;
	}
	return fd;
}

static int run_frames(double seconds, int n, char **names)
{
	int fds[MAX_IFACES], cap_fds[MAX_IFACES];
	unsigned char frame[MAX_FRAME];
	unsigned long sent = 0, send_errors = 0;
	const double end = now() + seconds;

	if (n > MAX_IFACES) {
		fprintf(stderr, "soak: at most %d interfaces\n", MAX_IFACES);
		return 2;
	}
	for (int i = 0; i < n; i++) {
		fds[i] = open_iface(names[i], 0);
		cap_fds[i] = open_iface(names[i], 1);
		if (fds[i] < 0 || cap_fds[i] < 0)
			return 2;
	}
	for (unsigned long round = 0;; round++) {
		if ((round & 255) == 0) {
			if (now() >= end)
				break;
			for (int i = 0; i < n; i++)
				capture(cap_fds[i]);
		}
		const size_t len = next_frame(frame);
		const int fd = fds[below((uint32_t)n)];

		if (send(fd, frame, len, MSG_DONTWAIT) == (ssize_t)len)
			sent++;
		else if (errno != ENOBUFS && errno != EAGAIN && errno != ENETDOWN && errno != ENXIO)
			send_errors++; /* full queues and downed links are expected */
	}
	printf("frames %lu captured %u send-errors %lu\n", sent, n_captured, send_errors);
	return 0;
}

/* ---- control files ------------------------------------------------------------- */

static const char *const files[] = { "loop_detect", "loop_lanstatus", "loop_detect_status",
				     "loop_detect_status2", "operate_lanport" };

/* Valid for one file or another; "0  Yes" often, so that the detector is
 * enabled again soon after a write that disabled it. */
static const char *const valid_texts[] = {
	"0  Yes\n",    "0  Yes\n",  "0  Yes\n",	    "0  Yes\n",	     "0  1\n",	  "1  1\n",
	"1  2\n",      "2  4\n",    "2  6\n",	    "3  untagged\n", "3  100\n",  "3  100,200\n",
	"4  0xFFFA\n", "4  FFFA\n", "5  0x1F\n",    "6  0x1F\n",     "6  0x0F\n", "0  0\n",
	"1  0\n",      "2  1\n",    "3  untaged\n", "0  1\n",
};

static const char *const names[] = {
	"Enable",	"LoopExistPeriod",	   "LoopCancelPeriod",	"VlanTag",
	"EthernetType", "LOOP_DETECT_EANBLE_PORT", "LOOP_AUTO_SHUT_LAN"
};

/* The listing: "index paraName paraValue", then "I  NAME=VALUE" for I = 0..6;
 * a value is any text up to the line's end (the detector stores what was
 * written up to the first blank, bytes of any kind). */
static int listing_well_formed(const char *text)
{
	const char *p = text;
	static const char header[] = "index paraName paraValue\n";

	if (strncmp(p, header, sizeof(header) - 1) != 0)
		return 0;
	p += sizeof(header) - 1;
	for (int i = 0; i < 7; i++) {
		char prefix[64];
		const char *eol = strchr(p, '\n');

		snprintf(prefix, sizeof(prefix), "%d  %s=", i, names[i]);
		if (!eol || strncmp(p, prefix, strlen(prefix)) != 0 || eol == p + strlen(prefix))
			return 0;
		p = eol + 1;
	}
	return *p == '\0';
}

/* One line: the listing with its newlines shown as "|". */
static void print_escaped(size_t len, const char *text)
{
	printf("malformed listing (%zu bytes): ", len);
	for (size_t i = 0; i < len; i++)
		putchar(text[i] == '\n' ? '|'
					: (text[i] >= 0x20 && text[i] < 0x7F ? text[i] : '?'));
	putchar('\n');
}

/* MemAvailable in KiB, or -1. */
static long mem_available_kib(void)
{
	char line[128];
	long kib = -1;
	FILE *f = fopen("/proc/meminfo", "r");

	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "MemAvailable: %ld kB", &kib) == 1)
			break;
	fclose(f);
	return kib;
}

/* Every open and close of a control file leaves a file object that the
 * kernel frees only after an RCU grace period, from softirq or ksoftirqd.
 * Four processes opening files as fast as they can on the emulated MIPS
 * board can get ahead of that by hundreds of megabytes, and the guest runs
 * out of memory with nothing wrong in the detector. So when memory runs low
 * the writer waits (up to two seconds) for the kernel to catch up; the time
 * waited is reported. Returns the milliseconds waited. */
#define MEM_LOW_KIB (48 * 1024)
#define MEM_OK_KIB (80 * 1024)
static unsigned long wait_for_memory(void)
{
	unsigned long waited = 0;
	long kib = mem_available_kib();

	if (kib < 0 || kib >= MEM_LOW_KIB)
		return 0;
	while (waited < 2000 && kib >= 0 && kib < MEM_OK_KIB) {
		usleep(20000);
		waited += 20;
		kib = mem_available_kib();
	}
	return waited;
}

/* With BURST, a writer sleeps a millisecond after every BURST files it
 * opened (0: never). At full speed the four writers' opens, writes and
 * closes left the MIPS guest's process context so little that the soak's
 * own steps stalled for seconds at a time (a one-second pause took up to
 * 38 s, an insmod up to 20 s, and a 60 s soak made 2 to 7 reloads and as
 * few link changes; the same soak without the writers made 79 reloads at
 * the full frame rate). With a rest after every 16 the writers there still
 * make 100,000 to 200,000 writes in 60 s, and as many reads, and the
 * reloads keep their pace (20 to 45). The x86-64 guest needs no rest. */
static int run_proc(double seconds, const char *dir, unsigned long burst)
{
	unsigned long writes = 0, rejected = 0, reads = 0, absent = 0, malformed = 0, torn = 0;
	unsigned long paused = 0, ops = 0;
	const double end = now() + seconds;
	char path[512], text[8192], junk[96];

	while (now() < end) {
		if ((++ops & 255) == 0)
			paused += wait_for_memory();
		if (burst && ops % burst == 0)
			usleep(1000);
		const char *file = files[below(sizeof(files) / sizeof(files[0]))];
		const int is_listing = strcmp(file, "loop_detect") == 0;

		snprintf(path, sizeof(path), "%s/%s", dir, file);
		if (below(2)) {
			const char *data;
			size_t len;
			int fd = open(path, O_WRONLY);

			if (fd < 0) {
				absent++;
				usleep(2000);
				continue;
			}
			if (below(2)) {
				data = valid_texts[below(sizeof(valid_texts) /
							 sizeof(valid_texts[0]))];
				len = strlen(data);
			} else {
				len = below(sizeof(junk));
				fill_random((unsigned char *)junk, len);
				if (below(2)) /* printable: digits, spaces, letters */
					for (size_t i = 0; i < len; i++)
						junk[i] = " 0123456789xXabcdefABCDEF,\n"
							[(unsigned char)junk[i] % 27];
				data = junk;
			}
			writes++;
			if (write(fd, data, len) != (ssize_t)len)
				rejected++;
			close(fd);
		} else {
			/* A third of the reads take the whole text in one call. */
			const int whole = below(3) == 0;
			size_t got = 0;
			ssize_t n;
			int fd = open(path, O_RDONLY);

			if (fd < 0) {
				absent++;
				usleep(2000);
				continue;
			}
			do {
				size_t want = whole ? sizeof(text) - 1 : 1 + below(512);

				if (want > sizeof(text) - 1 - got)
					want = sizeof(text) - 1 - got;
				n = want ? read(fd, text + got, want) : 0;
				if (n > 0)
					got += (size_t)n;
			} while (n > 0);
			close(fd);
			reads++;
			text[got] = '\0';
			/* A read cut short by the module going away is not a listing.
			 * Each read call is a new call of the detector's read
			 * handler, so a listing read in pieces while another
			 * process writes a value is made of two listings: torn,
			 * counted apart. One read in one call must be whole. */
			if (is_listing && n == 0 && got && !listing_well_formed(text) &&
			    access(path, F_OK) == 0) {
				if (!whole) {
					torn++;
				} else if (++malformed <= 3) {
					print_escaped(got, text);
				}
			}
		}
	}
	printf("writes %lu rejected %lu reads %lu absent %lu malformed %lu torn %lu paused %lu\n",
	       writes, rejected, reads, absent, malformed, torn, paused);
	return malformed ? 1 : 0;
}

int main(int argc, char **argv)
{
	double seconds;
	uint64_t seed;

	if (argc < 4 || (strcmp(argv[1], "frames") && strcmp(argv[1], "proc"))) {
		fprintf(stderr,
			"usage: soak frames SECONDS IFACE... | soak proc SECONDS DIR SEED [BURST]\n");
		return 2;
	}
	seconds = atof(argv[2]);
	if (!(seconds > 0 && seconds < 86400)) {
		fprintf(stderr, "soak: SECONDS must be between 0 and 86400, not '%s'\n", argv[2]);
		return 2;
	}
	seed = (uint64_t)time(NULL) * 2654435761u ^ (uint64_t)getpid();
	if (strcmp(argv[1], "proc") == 0 && argc > 4)
		seed = strtoull(argv[4], NULL, 0) ?: seed;
	rng_state = seed | 1;
	if (setpriority(PRIO_PROCESS, 0, 10) != 0)
		perror("soak: setpriority");
	printf("seed %llu\n", (unsigned long long)seed);
	fflush(stdout);
	if (strcmp(argv[1], "frames") == 0)
		return run_frames(seconds, argc - 3, argv + 3);
	return run_proc(seconds, argv[3], argc > 5 ? strtoul(argv[5], NULL, 0) : 0);
}
