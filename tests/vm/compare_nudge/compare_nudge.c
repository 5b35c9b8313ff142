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
 * emulator then gives the reader's own.)
 *
 * Both CPUs can lose theirs at once, and then no timer interrupt comes at
 * all: the guest stood still for some 20 s, until a counter wrapped, and
 * reported a soft lockup. So the board's i8253, which this kernel sets up
 * but leaves idle (each CPU's own timer does its ticks), is made to tick at
 * PIT_HZ on its own interrupt line, which the emulator drives apart from the
 * CPUs' timers: on each of its ticks, the CPU taking it checks itself and
 * asks every other CPU to check itself. The kernel's handler of that line
 * (it does nothing while the i8253 is idle) is removed for it; nothing puts
 * it back on unload, when the i8253 is stopped again.
 *
 * A function-call request that another CPU queues for a CPU is announced by
 * an inter-processor interrupt only when that CPU's queue was empty; should
 * the emulator lose one such interrupt, every later request would wait
 * behind it, and the kernel's waits for all CPUs (grace periods, for one)
 * with them. Each check this module asks for is such a request: one found
 * still waiting from the last few asks has the interrupt sent again.
 *
 * Repairs are counted and reported when the module is removed.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/atomic.h>
#include <linux/i8253.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/irq.h>
#include <linux/module.h>
#include <linux/percpu.h>
#include <linux/smp.h>
#include <asm/mipsregs.h>

static int timer_irq = -1;
module_param(timer_irq, int, 0444);
MODULE_PARM_DESC(timer_irq, "Linux IRQ number of the CP0 timer interrupt (the \"timer\" line of /proc/interrupts)");

static int call_irq = -1;
module_param(call_irq, int, 0444);
MODULE_PARM_DESC(call_irq, "Linux IRQ number of the call-function inter-processor interrupt (the \"IPI call\" line of /proc/interrupts); -1: none sent again");

static bool pit = true;
module_param(pit, bool, 0444);
MODULE_PARM_DESC(pit, "also tick the board's idle i8253 on IRQ 0 and look at every CPU on each tick (default on)");

/* Counts the counter may be past a compare whose interrupt is pending
 * before that interrupt is taken for lost: about 24 ms at the board's
 * 167 MHz, six ticks. */
#define STALE_COUNTS 4000000u
/* A CPU that has taken no timer interrupt while another took this many is
 * given one (at 250 Hz about 64 ms; longer when the quiet CPU is the one
 * that advances jiffies, since the others' ticks then space out). */
#define QUIET_CALLS 16

/* The i8253's rate, and how many of its ticks a CPU may take no timer
 * interrupt of its own before it is given one (50 ms, about 12 ticks). */
#define PIT_HZ 100
#define PIT_QUIET 5
#define PIT_IRQ 0

static atomic_t repairs = ATOMIC_INIT(0);
/* of those, the ones with the timer interrupt pending but not taken */
static atomic_t repairs_pending = ATOMIC_INIT(0);
static atomic_t forced = ATOMIC_INIT(0);
static atomic_t calls_resent = ATOMIC_INIT(0);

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
	/* requests to the target found still waiting, in a row */
	unsigned int waiting[NR_CPUS];
};
static DEFINE_PER_CPU(struct sender, senders);
/* The same, seen from the i8253's ticks (only ever in its handler, which
 * does not run on two CPUs at once). */
static struct sender pit_view;
static atomic_t pit_ticks = ATOMIC_INIT(0);
static bool pit_running;

/* the cookie that tells our action on the shared line from the kernel's */
static int cookie;
static int pit_cookie;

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

/* Ask CPU to check itself. A request of ours still waiting there from
 * the last LIMIT asks means that CPU has run none of its queued function
 * calls meanwhile: the interrupt that tells it to may be lost like the
 * timer's, and since a CPU is only interrupted when its queue was empty,
 * nothing would tell it again. Send that interrupt once more. */
static void ask_check(struct sender *s, unsigned int cpu, unsigned int limit)
{
	if (smp_call_function_single_async(cpu, per_cpu_ptr(&checks, cpu)) != -EBUSY) {
		s->waiting[cpu] = 0;
		return;
	}
	if (++s->waiting[cpu] < limit || call_irq < 0)
		return;
	s->waiting[cpu] = 0;
	if (ipi_send_single(call_irq, cpu) == 0)
		atomic_inc(&calls_resent);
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
		/* about 32 ms of the sender's ticks at 250 Hz */
		if (check)
			ask_check(s, cpu, 2);
	}
	/* nothing of the interrupt's own was handled here */
	return IRQ_NONE;
}

/* each tick of the i8253, on whichever CPU takes IRQ 0 */
static irqreturn_t pit_tick(int irq, void *dev)
{
	unsigned int me = smp_processor_id();
	unsigned int cpu, calls;

	(void)irq;
	(void)dev;
	atomic_inc(&pit_ticks);
	for_each_online_cpu(cpu) {
		calls = READ_ONCE(*per_cpu_ptr(&timer_calls, cpu));
		if (calls != pit_view.seen[cpu]) {
			pit_view.seen[cpu] = calls;
			pit_view.quiet[cpu] = 0;
		} else if (++pit_view.quiet[cpu] >= PIT_QUIET) {
			pit_view.quiet[cpu] = 0;
			WRITE_ONCE(*per_cpu_ptr(&force_at, cpu), calls + 1);
		}
		if (cpu == me)
			check_compare(NULL);
		else
			ask_check(&pit_view, cpu, 3); /* 30 ms */
	}
	return IRQ_HANDLED;
}

/* channel 0 as a rate generator at PIT_HZ; or stopped, as the kernel
 * leaves an idle i8253 (mode 0, no count) */
static void pit_program(bool run)
{
	const unsigned int latch = (PIT_TICK_RATE + PIT_HZ / 2) / PIT_HZ;
	unsigned long flags;

	raw_spin_lock_irqsave(&i8253_lock, flags);
	outb_p(run ? 0x34 : 0x30, PIT_MODE);
	outb_p(run ? latch & 0xff : 0, PIT_CH0);
	outb_p(run ? latch >> 8 : 0, PIT_CH0);
	raw_spin_unlock_irqrestore(&i8253_lock, flags);
}

static void pit_start(void)
{
	int err;

	if (!pit)
		return;
	/* the kernel's own action on the line, registered without a cookie */
	if (irq_has_action(PIT_IRQ))
		free_irq(PIT_IRQ, NULL);
	err = request_irq(PIT_IRQ, pit_tick, IRQF_TIMER | IRQF_NOBALANCING, "compare_nudge", &pit_cookie);
	if (err) {
		pr_err("cannot take IRQ %d for the i8253 (%d): only the CPUs' timers drive the checks\n",
		       PIT_IRQ, err);
		return;
	}
	pit_program(true);
	pit_running = true;
}

static void pit_end(void)
{
	if (!pit_running)
		return;
	pit_program(false);
	free_irq(PIT_IRQ, &pit_cookie);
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
	pit_start();
	return 0;
}

static void __exit nudge_exit(void)
{
	pit_end();
	free_irq(timer_irq, &cookie);
	/* a request sent just before the line was freed has run once every
	 * CPU has answered this one */
	on_each_cpu(check_compare, NULL, 1);
	pr_info("%d compare registers set again (%d with the interrupt pending but not taken)\n",
		atomic_read(&repairs), atomic_read(&repairs_pending));
	pr_info("%d timer interrupts forced on a quiet CPU\n", atomic_read(&forced));
	pr_info("%d i8253 ticks looked at every CPU\n", atomic_read(&pit_ticks));
	pr_info("%d call-function interrupts sent again to a CPU whose requests waited\n",
		atomic_read(&calls_resent));
}

module_init(nudge_init);
module_exit(nudge_exit);
MODULE_DESCRIPTION("test support: re-arms CP0 compare interrupts an emulator lost");
MODULE_LICENSE("GPL");
