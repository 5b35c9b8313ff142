// SPDX-License-Identifier: GPL-2.0
/* compare_nudge.c - test support for the MIPS guest only, not part of
 * loopdetect: QEMU's emulation of the Malta board's two-VPE core now and then
 * loses a CPU's CP0 compare interrupt (the counter passes the compare value
 * and no interrupt is raised), and that CPU's timers then wait until the
 * 32-bit counter has wrapped, about 26 s at the board's clock. Every 20 ms
 * this module asks each other CPU to look at its own compare register: one
 * the counter has passed without the timer interrupt pending is set again
 * just ahead of the counter, so that the interrupt comes and the kernel's
 * timer code takes over as usual. One thread per CPU does this for all
 * CPUs, so that a CPU whose own timers wait is still looked after by the
 * other's. Repairs are counted and reported when the module is removed.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/atomic.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/smp.h>
#include <asm/mipsregs.h>

static atomic_t repairs = ATOMIC_INIT(0);

static struct task_struct *nudge_tasks[NR_CPUS];

/* on the CPU itself, interrupts off (IPI) */
static void nudge_cpu(void *unused)
{
	const u32 count = read_c0_count();
	const u32 compare = read_c0_compare();

	(void)unused;
	if ((s32)(compare - count) < 0 && !(read_c0_cause() & CAUSEF_TI)) {
		write_c0_compare(read_c0_count() + 2000);
		atomic_inc(&repairs);
	}
}

static int nudge_fn(void *unused)
{
	(void)unused;
	while (!kthread_should_stop()) {
		/* every CPU, this one included, each on itself */
		on_each_cpu(nudge_cpu, NULL, 1);
		schedule_timeout_interruptible(msecs_to_jiffies(20));
	}
	return 0;
}

static void nudge_stop(void)
{
	unsigned int cpu;

	for (cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (nudge_tasks[cpu])
			kthread_stop(nudge_tasks[cpu]);
		nudge_tasks[cpu] = NULL;
	}
}

static int __init nudge_init(void)
{
	struct task_struct *t;
	unsigned int cpu;

	for (cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_online(cpu))
			continue;
		t = kthread_create_on_cpu(nudge_fn, NULL, cpu, "compare_nudge/%u");
		if (IS_ERR(t)) {
			nudge_stop();
			return PTR_ERR(t);
		}
		/* Real-time, so that a guest busy in its own tasks (the soak)
		 * cannot keep the nudge from running while a CPU waits. */
		sched_set_fifo(t);
		nudge_tasks[cpu] = t;
		wake_up_process(t);
	}
	return 0;
}

static void __exit nudge_exit(void)
{
	nudge_stop();
	pr_info("%d compare registers set again\n", atomic_read(&repairs));
}

module_init(nudge_init);
module_exit(nudge_exit);
MODULE_DESCRIPTION("test support: re-arms CP0 compare interrupts an emulator lost");
MODULE_LICENSE("GPL");
