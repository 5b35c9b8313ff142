/* control_files.cpp - the five proc files under kelvra/: listing and
 * writing the parameters, acceptance flags, port states, loop types, and
 * opening and closing ports by hand (operator edition). process context. */
#include "detector/state.hpp"

constexpr proc_file_def proc_files[PROC_FILES] = {
    {"kelvra/loop_detect", loop_detect_read_proc, loop_detect_write_proc},
    {"kelvra/loop_lanstatus", loop_lanstatus_read_proc, loop_lanstatus_write_proc},
    {"kelvra/operate_lanport", nullptr, operate_lanport_write_proc},
    {"kelvra/loop_detect_status", loop_detect_status_read_proc, nullptr},
    {"kelvra/loop_detect_status2", loop_detect_status2_read_proc, nullptr},
};

/* The operator edition's file is the one without a listing: every other
 * file has a read handler. */
static_assert(!proc_files[PROC_OPERATE_LANPORT].read, "proc_files_create tells that file so");

constexpr unsigned long WRITE_BUF_LEN = 1024; /* at most 1023 bytes plus NUL */
constexpr int VALUE_TEXT_MAX = PARAM_VALUE_LEN - 1;

/* A read handler's text, written at the start of the page; returns its length. */
typedef int(text_fn)(char *page);

/* Classic read protocol: the whole text is in page; hand out the part at off.
 * Every read handler is this with its own text. */
static int read_text(char *page, char **start, long off, int count, int *eof, text_fn *text) {
    const int len = text(page);
    if (off + count >= len)
        *eof = 1;
    *start = page + off;
    const long left = len - off;
    if (left < 0)
        return 0;
    return left < count ? static_cast<int>(left) : count;
}

/* Copy a text that a writer may be changing meanwhile, byte by byte. */
static void snapshot_text(char *dst, const char *src, u32 size) {
    u32 n = 0;
    // Stops one short of size, so the terminator fits even if no NUL is met. The result may mix
    // old and new text, but it is always a bounded string.
    for (; n + 1 < size; n++) {
        const char c = READ_ONCE(src[n]);
        if (!c)
            break;
        dst[n] = c;
    }
    dst[n] = '\0';
}

/* index paraName paraValue, then one line per parameter; a name is never
 * written, a value may be meanwhile */
static int params_text(char *page) {
    int len = sprintf(page, "index paraName paraValue\n");
    for (int i = 0; i < PARAM_COUNT; i++) {
        char value[PARAM_VALUE_LEN];
        snapshot_text(value, det.param_table[i].paraValue, PARAM_VALUE_LEN);
        len += sprintf(page + len, "%d  %s=%s\n", i, det.param_table[i].paraName, value);
    }
    return len;
}

int loop_detect_read_proc(char *page, char **start, long off, int count, int *eof, void *data) {
    (void)data;
    return read_text(page, start, off, count, eof, params_text);
}

/* The acceptance flags on one line: two spaces between values, and one
 * before the default layout's fifth. */
static int lanstatus_text(char *page) {
    const layout_view &layout = current_layout();
    const s32 *s = layout.port_status;
    const u32 n = layout.flag_ports;
    const u32 one_space = layout.eight ? n : DEFAULT_LAYOUT_TYPES; /* the value after one space */
    char *p = page;
    for (u32 i = 0; i < n; i++) {
        if (i != 0) {
            *p++ = ' ';
            if (i != one_space)
                *p++ = ' ';
        }
        p += sprintf(p, "%d", READ_ONCE(s[i]));
    }
    *p++ = '\n';
    *p = '\0';
    return static_cast<int>(p - page);
}

int loop_lanstatus_read_proc(char *page, char **start, long off, int count, int *eof, void *data) {
    (void)data;
    return read_text(page, start, off, count, eof, lanstatus_text);
}

/* n characters that writers change byte by byte (up to a NUL), then a newline. */
static int chars_text(char *page, const char *src, u32 n) {
    u32 len = 0;
    for (; len < n; len++) {
        const char c = READ_ONCE(src[len]);
        if (!c)
            break;
        page[len] = c;
    }
    page[len++] = '\n';
    page[len] = '\0';
    return static_cast<int>(len);
}

static int status_text(char *page) {
    return chars_text(page, det.port_status, MAX_LAN_PORTS);
}

int loop_detect_status_read_proc(char *page, char **start, long off, int count, int *eof,
                                 void *data) {
    (void)data;
    return read_text(page, start, off, count, eof, status_text);
}

static int loop_types_text(char *page) {
    const layout_view &layout = current_layout();
    return chars_text(page, layout.loop_type, layout.type_ports);
}

int loop_detect_status2_read_proc(char *page, char **start, long off, int count, int *eof,
                                  void *data) {
    (void)data;
    return read_text(page, start, off, count, eof, loop_types_text);
}

/* The three files that take writes, and how each one's writes are read: the
 * scan (two conversions), the line logged when they are not both there (a
 * %s for what, then one %d at most: the usage argument; or neither), and the
 * line that logs the text as received (or none). */
enum write_file_index : u32 { WRITE_PARAMS, WRITE_LANSTATUS, WRITE_OPERATE };
struct write_form {
    const char *scan;
    const char *usage;
    const char *what;
    const char *echo;
};
/* The usage line of the files that take a port and a value. */
static const char port_usage[] = "usage: <%s(0~%d))>  <value(0~1)>\n";
static const write_form write_forms[] = {
    {"%d  %255s", "usage: <num>  <value>\n", nullptr, nullptr},
    {"%d  %d", port_usage, "num", "loop_lanstatus_write_proc:get_buf=%s\n"},
    {"%d  %d", port_usage, "lanport", nullptr},
};
static_assert(sizeof(write_forms) / sizeof(write_forms[0]) == WRITE_OPERATE + 1, "a form a file");

/* Every write handler: the user's text copied in (at most WRITE_BUF_LEN - 1
 * bytes, NUL-terminated) and scanned for a number, then a number or a word;
 * -EFAULT for a failed copy, count once the usage line is logged when the
 * two are not there, and otherwise the file's own step, which answers the
 * bytes copied or -EFAULT. One body for the three: each handler is this with
 * its file. */
__attribute__((noinline)) static int write_file(write_file_index which, const char *ubuf,
                                                unsigned long count) {
    /* What each file reads before the copy: the operator edition's file
     * answers 0 outside that edition and takes one layout for the whole
     * write; both port files log the highest number they take. */
    const layout_view *layout = nullptr;
    int highest = 0;
    if (which == WRITE_OPERATE) {
        if (!READ_ONCE(ZORSUPPORT_VESKO_VAL))
            return 0;
        layout = &current_layout();
        highest = static_cast<int>(layout->type_ports);
    } else if (which == WRITE_LANSTATUS) {
        highest = READ_ONCE(det.itf_num) - 1;
    }

    char buf[WRITE_BUF_LEN];
    const unsigned long n = count >= WRITE_BUF_LEN ? WRITE_BUF_LEN - 1 : count;
    if (copy_from_user(buf, ubuf, n))
        return -EFAULT;
    buf[n] = '\0';
    const write_form *form = &write_forms[which];
    if (form->echo)
        printk(form->echo, buf);
    int first;
    union {
        int number;
        char word[VALUE_TEXT_MAX + 1];
    } second;
    if (sscanf(buf, form->scan, &first, &second) < 2) {
        printk(form->usage, form->what, highest);
        return static_cast<int>(static_cast<long>(count));
    }

    if (which == WRITE_PARAMS) {
        if (static_cast<u32>(first) >= PARAM_COUNT ||
            param_vaule_modify(static_cast<u32>(first), second.word) < 0)
            return -EFAULT;
    } else if (first < 0 || first > highest) {
        return -EFAULT; /* a port file's number out of its range */
    } else if (which == WRITE_LANSTATUS) {
        const layout_view &now = current_layout();
        if (static_cast<u32>(first) >= now.flag_ports)
            return -EFAULT;
        WRITE_ONCE(now.port_status[first], second.number);
    } else {
        const int value = second.number;
        if (value != 0 && value != 1)
            return -EFAULT;
        const int from = first == 0 ? 1 : first;
        const int to = first == 0 ? highest : first;
        for (int p = from; p <= to; p++)
            set_lan_port_by_hand(static_cast<u8>(p), value, *layout);
    }
    return static_cast<int>(static_cast<long>(n));
}

int loop_detect_write_proc(struct file *file, const char *buffer, unsigned long count, void *data) {
    (void)file;
    (void)data;
    return write_file(WRITE_PARAMS, buffer, count);
}

int loop_lanstatus_write_proc(struct file *file, const char *buffer, unsigned long count,
                              void *data) {
    (void)file;
    (void)data;
    return write_file(WRITE_LANSTATUS, buffer, count);
}

int operate_lanport_write_proc(struct file *file, const char *buffer, unsigned long count,
                               void *data) {
    (void)file;
    (void)data;
    return write_file(WRITE_OPERATE, buffer, count);
}
