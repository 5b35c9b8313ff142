// SPDX-License-Identifier: GPL-2.0
/* proc_adapter.c - the detector's classic proc entries on today's proc_ops.
 *
 * The detector creates entries by path ("kelvra/loop_detect") and then sets
 * a read handler that fills a page (page, start, offset, count, eof) and a
 * write handler that is given the user's buffer and copies it itself. This
 * file owns /proc/kelvra, creates the entries in it, and calls the handlers
 * the way the classic proc layer did: a read loop over a page per call, a
 * write handed straight through.
 *
 * One thing differs: once a read handler has said end of file, the open
 * file stays at its end (until a seek back). The classic layer called the
 * handler again for the next read, and a handler that makes its text anew
 * on every call then handed out the tail of a longer text if a writer had
 * lengthened it meanwhile: `cat` printed the listing and then the end of
 * another one.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/minmax.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/stat.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "platform_internal.h"

#define LDK_PROC_DIR "kelvra"
#define LDK_MAX_PROC_ENTRIES 8
#define LDK_PROC_PATH_MAX 64
/* Bytes asked of a read handler per call, as the classic proc layer did. */
#define LDK_PROC_BLOCK_SIZE (PAGE_SIZE - 1024)
/* Permissions of an entry created with mode 0: readable, owner-writable. */
#define LDK_PROC_DEFAULT_PERM 0644

struct ldk_proc_entry {
	char path[LDK_PROC_PATH_MAX]; /* as the detector named it */
	struct proc_dir_entry *pde;
	ldk_read_proc_t *read;
	ldk_write_proc_t *write;
	bool in_use;
};

static struct ldk_proc_entry ldk_proc_table[LDK_MAX_PROC_ENTRIES];
static DEFINE_MUTEX(ldk_proc_mutex); /* the table; process context only */
static struct proc_dir_entry *ldk_proc_dir;

/* ---- the file operations (process context of the reader or writer) ---------- */

/* The position at which a read handler said end of file, plus one, in the
 * open file's private data; 0 while it has not. Reads and seeks of one open
 * file are serialised by its position lock (FMODE_ATOMIC_POS). */
static loff_t ldk_proc_eof_pos(const struct file *file)
{
	return (loff_t)(uintptr_t)file->private_data;
}

static void ldk_proc_set_eof_pos(struct file *file, loff_t pos_plus_one)
{
	file->private_data = (void *)(uintptr_t)pos_plus_one;
}

static ssize_t ldk_proc_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos)
{
	struct ldk_proc_entry *e = pde_data(file_inode(file));
	ldk_read_proc_t *fn = READ_ONCE(e->read);
	ssize_t done = 0;
	char *page;
	int eof = 0;

	BUILD_BUG_ON(PAGE_SIZE < LDK_PROC_PAGE_SIZE);
	if (!fn)
		return 0;
	if (*ppos < 0)
		return -EINVAL;
	if (ldk_proc_eof_pos(file) && *ppos >= ldk_proc_eof_pos(file) - 1)
		return 0;
	page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;

	while (nbytes > 0 && !eof) {
		const int count = min_t(size_t, nbytes, LDK_PROC_BLOCK_SIZE);
		const loff_t pos = *ppos;
		char *start = NULL;
		const char *from;
		unsigned long advance;
		long n;

		n = fn(page, &start, (long)pos, count, &eof, NULL);
		if (n <= 0) {
			if (n < 0 && done == 0)
				done = n;
			break;
		}
		if (!start) {
			/* the text from the page's start: hand out what lies at pos */
			if (pos >= LDK_PROC_PAGE_SIZE)
				break;
			n = min_t(long, n, LDK_PROC_PAGE_SIZE) - pos;
			if (n <= 0)
				break;
			from = page + pos;
			n = min_t(long, n, count);
			advance = n;
		} else if (start < page) {
			/* n bytes at the page's start; start is the offset step */
			from = page;
			n = min_t(long, n, count);
			advance = (unsigned long)start;
		} else {
			/* n bytes from start, within the page */
			const unsigned long at = start - page;

			if (at >= LDK_PROC_PAGE_SIZE)
				break;
			from = start;
			n = min_t(long, n, LDK_PROC_PAGE_SIZE - at);
			n = min_t(long, n, count);
			advance = n;
		}
		if (copy_to_user(buf, from, n)) {
			if (done == 0)
				done = -EFAULT;
			break;
		}
		*ppos = pos + advance;
		buf += n;
		nbytes -= n;
		done += n;
	}
	if (eof && done >= 0)
		ldk_proc_set_eof_pos(file, *ppos + 1);
	free_page((unsigned long)page);
	return done;
}

static loff_t ldk_proc_lseek(struct file *file, loff_t offset, int whence)
{
	const loff_t pos = default_llseek(file, offset, whence);

	if (pos >= 0 && ldk_proc_eof_pos(file) && pos < ldk_proc_eof_pos(file) - 1)
		ldk_proc_set_eof_pos(file, 0);
	return pos;
}

static ssize_t ldk_proc_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct ldk_proc_entry *e = pde_data(file_inode(file));
	ldk_write_proc_t *fn = READ_ONCE(e->write);

	if (!fn)
		return -EIO;
	/* The handler copies from the user pointer with copy_from_user. */
	return fn(file, (const char __force *)buf, min_t(size_t, count, INT_MAX), NULL);
}

static const struct proc_ops ldk_proc_ops = {
	.proc_read = ldk_proc_read,
	.proc_write = ldk_proc_write,
	.proc_lseek = ldk_proc_lseek,
};

/* ---- entries (process context) ------------------------------------------------- */

/* "kelvra/x" goes into our directory, a bare name into /proc itself; any
 * other directory, or a parent entry, is not offered: null. */
struct ldk_proc_entry *ldk_create_proc_entry(const char *name, u32 mode,
					     struct ldk_proc_entry *parent)
{
	const size_t dir_len = strlen(LDK_PROC_DIR);
	const umode_t perm = (mode & S_IALLUGO) ? (mode & S_IALLUGO) : LDK_PROC_DEFAULT_PERM;
	struct proc_dir_entry *dir = NULL;
	struct ldk_proc_entry *e = NULL;
	const char *leaf = name;
	unsigned int i;

	if (!name || parent || strlen(name) >= LDK_PROC_PATH_MAX)
		return NULL;
	if (strchr(name, '/')) {
		if (strncmp(name, LDK_PROC_DIR "/", dir_len + 1) != 0)
			return NULL;
		leaf = name + dir_len + 1;
		dir = ldk_proc_dir;
	}
	if (!*leaf || strchr(leaf, '/'))
		return NULL;

	mutex_lock(&ldk_proc_mutex);
	for (i = 0; i < LDK_MAX_PROC_ENTRIES; i++) {
		struct ldk_proc_entry *slot = &ldk_proc_table[i];

		if (slot->in_use && !strcmp(slot->path, name)) {
			e = NULL; /* exists: the kernel would warn, we say no */
			goto out;
		}
		if (!slot->in_use && !e)
			e = slot;
	}
	if (!e)
		goto out;
	strscpy(e->path, name, sizeof(e->path));
	WRITE_ONCE(e->read, NULL);
	WRITE_ONCE(e->write, NULL);
	e->pde = proc_create_data(leaf, S_IFREG | perm, dir, &ldk_proc_ops, e);
	if (e->pde)
		e->in_use = true;
	else
		e = NULL;
out:
	mutex_unlock(&ldk_proc_mutex);
	return e;
}

/* Returns once no handler of the entry runs any more. */
void ldk_remove_proc_entry(const char *name, struct ldk_proc_entry *parent)
{
	unsigned int i;

	if (!name || parent)
		return;
	mutex_lock(&ldk_proc_mutex);
	for (i = 0; i < LDK_MAX_PROC_ENTRIES; i++) {
		struct ldk_proc_entry *e = &ldk_proc_table[i];

		if (e->in_use && !strcmp(e->path, name)) {
			proc_remove(e->pde);
			e->pde = NULL;
			e->in_use = false;
			break;
		}
	}
	mutex_unlock(&ldk_proc_mutex);
}

void ldk_proc_set_read(struct ldk_proc_entry *entry, ldk_read_proc_t *fn)
{
	if (entry)
		WRITE_ONCE(entry->read, fn);
}

void ldk_proc_set_write(struct ldk_proc_entry *entry, ldk_write_proc_t *fn)
{
	if (entry)
		WRITE_ONCE(entry->write, fn);
}

/* ---- the directory ------------------------------------------------------------------ */

int ldk_proc_init(void)
{
	ldk_proc_dir = proc_mkdir(LDK_PROC_DIR, NULL);
	if (!ldk_proc_dir) {
		pr_err("cannot create /proc/%s\n", LDK_PROC_DIR);
		return -EEXIST;
	}
	return 0;
}

/* After the detector stopped: its entries are gone; any it left is removed
 * here, loudly, before the directory. */
void ldk_proc_exit(void)
{
	unsigned int i;

	mutex_lock(&ldk_proc_mutex);
	for (i = 0; i < LDK_MAX_PROC_ENTRIES; i++) {
		struct ldk_proc_entry *e = &ldk_proc_table[i];

		if (!e->in_use)
			continue;
		pr_err("control file %s was left after stop\n", e->path);
		proc_remove(e->pde);
		e->in_use = false;
	}
	mutex_unlock(&ldk_proc_mutex);
	proc_remove(ldk_proc_dir);
	ldk_proc_dir = NULL;
}
