// SPDX-License-Identifier: GPL-2.0
/* compare_nudge.c - test support for the MIPS guest only, not part of
 * loopdetect: QEMU's emulation of the Malta board's two-VPE core now and then
 * loses a CPU's CP0 compare interrupt, and that CPU's timers then wait until
 * the 32-bit counter has wrapped, about 26 s at the board's clock.
 *
 * Repair, on the CPU itself: a compare value the counter has passed with no
 * timer interrupt pending, or with one pending that is not taken, is set
 * again just ahead of the counter, so that the interrupt comes and the
 * kernel's timer code takes over as usual. A CPU that another CPU has seen
 * take no timer interrupt for a while is given one the same way, whatever
 * state its timer is in.
 *
 * Who looks: the guest keeps time in jiffies, so when the CPU that advances
 * jiffies loses its interrupt, time stops for every CPU, and no sleeping
 * thread or timer would ever wake to look. The other CPUs' own compare
 * interrupts still come. So this module shares the timer interrupt line
 * (the kernel's timer handler registers it shared, for the performance
 * counters) and, on every fourth timer interrupt a CPU takes, sends each
 * other CPU an inter-processor interrupt that runs the check there. (The
 * MT ASE would let one VPE read the other's compare register, but the
 * emulator then gives the reader's own.) Repairs are counted and reported
 * when the module is removed.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/atomic.h>
#include <linux/interrupt.h>
#include <linux/module.h>
#include <linux/percpu.h>
#include <linux/smp.h>
#include <asm/mipsregs.h>

static int timer_irq = -1;
module_param(timer_irq, int, 0444);
MODULE_PARM_DESC(timer_irq, "Linux IRQ number of the CP0 timer interrupt (the \"timer\" line of /proc/interrupts)");

/* Counts the counter may be past a compare whose interrupt is pending
 * before that interrupt is taken for lost: about 24 ms at the board's
 * 167 MHz, six ticks. */
#define STALE_COUNTS 4000000u
/* A CPU that has taken no timer interrupt while another took this many is
 * given one (at 250 Hz about 64 ms; longer when the quiet CPU is the one
 * that advances jiffies, since the others' ticks then space out). */
#define QUIET_CALLS 16

static atomic_t repairs = ATOMIC_INIT(0);
/* of those, the ones with the timer interrupt pending but not taken */
static atomic_t repairs_pending = ATOMIC_INIT(0);
static atomic_t forced = ATOMIC_INIT(0);

/* one request in flight per CPU: a busy one is simply skipped */
static DEFINE_PER_CPU(call_single_data_t, checks);
/* timer interrupts this CPU has taken */
static DEFINE_PER_CPU(unsigned int, timer_calls);
/* Set by another CPU that saw this one quiet: its timer_calls then, plus
 * one (0: none asked). */
static DEFINE_PER_CPU(unsigned int, force_at);

/* Per sender, per target: the target's timer_calls as last seen, and for
 * how many of the sender's own timer interrupts it has not moved. */
struct sender {
	unsigned int seen[NR_CPUS];
	unsigned int quiet[NR_CPUS];
};
static DEFINE_PER_CPU(struct sender, senders);

/* the cookie that tells our action on the shared line from the kernel's */
static int cookie;

/* Lost: the counter has passed the compare value and either no timer
 * interrupt is pending, or one is and has not been taken for STALE_COUNTS
 * (seen from an inter-processor interrupt, a pending timer interrupt would
 * have been taken first: it has the higher priority). */
static bool lost(u32 count, u32 compare, u32 cause)
{
	const u32 past = count - compare;

	if ((s32)past <= 0)
		return false;
	return !(cause & CAUSEF_TI) || past > STALE_COUNTS;
}

/* on the CPU itself, from its inter-processor interrupt (interrupts off) */
static void check_compare(void *unused)
{
	const u32 cause = read_c0_cause();
	const unsigned int asked = this_cpu_read(force_at);

	(void)unused;
	if (lost(read_c0_count(), read_c0_compare(), cause)) {
		write_c0_compare(read_c0_count() + 2000);
		atomic_inc(&repairs);
		if (cause & CAUSEF_TI)
			atomic_inc(&repairs_pending);
	} else if (asked && asked - 1 == this_cpu_read(timer_calls)) {
		/* still no timer interrupt since another CPU saw us quiet */
		write_c0_compare(read_c0_count() + 2000);
		atomic_inc(&forced);
	}
	this_cpu_write(force_at, 0);
}

/* every timer interrupt of every CPU, after the kernel's own handler */
static irqreturn_t timer_seen(int irq, void *dev)
{
	struct sender *s = this_cpu_ptr(&senders);
	unsigned int me = smp_processor_id();
	unsigned int cpu, calls;
	bool check;

	(void)irq;
	(void)dev;
	check = this_cpu_inc_return(timer_calls) % 4 == 0;
	for_each_online_cpu(cpu) {
		if (cpu == me)
			continue;
		calls = READ_ONCE(*per_cpu_ptr(&timer_calls, cpu));
		if (calls != s->seen[cpu]) {
			s->seen[cpu] = calls;
			s->quiet[cpu] = 0;
		} else if (++s->quiet[cpu] >= QUIET_CALLS) {
			s->quiet[cpu] = 0;
			WRITE_ONCE(*per_cpu_ptr(&force_at, cpu), calls + 1);
			check = true;
		}
		/* a request still in flight is left to run */
		if (check)
			smp_call_function_single_async(cpu, per_cpu_ptr(&checks, cpu));
	}
	/* nothing of the interrupt's own was handled here */
	return IRQ_NONE;
}

static int __init nudge_init(void)
{
	unsigned int cpu;
	int err;

	if (timer_irq < 0) {
		pr_err("timer_irq= is required (the \"timer\" line of /proc/interrupts)\n");
		return -EINVAL;
	}
	for_each_possible_cpu(cpu)
		INIT_CSD(per_cpu_ptr(&checks, cpu), check_compare, NULL);
	/* the kernel's timer handler registers the line with these flags */
	err = request_irq(timer_irq, timer_seen, IRQF_PERCPU | IRQF_TIMER | IRQF_SHARED,
			  "compare_nudge", &cookie);
	if (err) {
		pr_err("cannot share IRQ %d: %d\n", timer_irq, err);
		return err;
	}
	/* A CPU may have lost its interrupt already (the boot CPU's is lost
	 * while the kernel synchronises the counters): look once now. */
	on_each_cpu(check_compare, NULL, 1);
	return 0;
}

static void __exit nudge_exit(void)
{
	free_irq(timer_irq, &cookie);
	/* a request sent just before the line was freed has run once every
	 * CPU has answered this one */
	on_each_cpu(check_compare, NULL, 1);
	pr_info("%d compare registers set again (%d with the interrupt pending but not taken)\n",
		atomic_read(&repairs), atomic_read(&repairs_pending));
	pr_info("%d timer interrupts forced on a quiet CPU\n", atomic_read(&forced));
}

module_init(nudge_init);
module_exit(nudge_exit);
MODULE_DESCRIPTION("test support: re-arms CP0 compare interrupts an emulator lost");
MODULE_LICENSE("GPL");
