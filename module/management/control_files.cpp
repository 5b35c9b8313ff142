/* control_files.cpp - the five proc files under kelvra/: listing and
 * writing the parameters, acceptance flags, port states, loop types, and
 * opening and closing ports by hand (operator edition). process context. */
#include "detector/state.hpp"

enum proc_file_index : u32 {
    PROC_LOOP_DETECT,
    PROC_LOOP_LANSTATUS,
    PROC_OPERATE_LANPORT,
    PROC_LOOP_DETECT_STATUS,
    PROC_LOOP_DETECT_STATUS2,
    PROC_FILES,
};

struct proc_file_def {
    const char *path;
    read_proc_t *read;
    write_proc_t *write;
};

static constexpr proc_file_def proc_files[PROC_FILES] = {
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

void proc_files_create(void) {
    for (u32 i = 0; i < PROC_FILES; i++) {
        const proc_file_def *def = &proc_files[i];
        det.proc_entries[i] = nullptr;
        if (!def->read && !READ_ONCE(ZORSUPPORT_VESKO_VAL)) /* operator edition only */
            continue;
        struct proc_dir_entry *entry = create_proc_entry(def->path, 0, nullptr);
        if (!entry)
            continue; /* skipped; the others still come */
        if (def->read)
            proc_set_read(entry, def->read);
        if (def->write)
            proc_set_write(entry, def->write);
        det.proc_entries[i] = entry;
    }
}

void proc_files_remove(void) {
    for (u32 i = 0; i < PROC_FILES; i++) {
        if (!det.proc_entries[i])
            continue;
        remove_proc_entry(proc_files[i].path, nullptr);
        det.proc_entries[i] = nullptr;
    }
}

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
    for (; n + 1 < size; n++) {
        const char c = READ_ONCE(src[n]);
        if (!c)
            break;
        dst[n] = c;
    }
    dst[n] = '\0';
}

/* What a write handler scans: a number, then a number or a word; and what
 * the handler returns when the scan is not to be acted on (result). */
struct write_values {
    long result;
    int first;
    union {
        int number;
        char word[VALUE_TEXT_MAX + 1];
    } second;
};

/* How one file's writes are read: the scan (two conversions), the line
 * logged when they are not both there (a %s for what, then one %d at most:
 * usage_arg; or neither), and the line that logs the text as received (or
 * none). */
struct write_form {
    const char *scan;
    const char *usage;
    const char *what;
    const char *echo;
};

/* The usage line of the files that take a port and a value. */
static const char port_usage[] = "usage: <%s(0~%d))>  <value(0~1)>\n";

/* The front part of every write handler: the user's text copied in (at
 * most WRITE_BUF_LEN - 1 bytes, NUL-terminated) and scanned into v. True
 * when both values are there, v->result then the bytes copied; otherwise
 * v->result is what the handler returns: -EFAULT for a failed copy, or count
 * once the usage line is logged. */
static bool take_write(const char *ubuf, unsigned long count, const write_form *form, int usage_arg,
                       write_values *v) {
    char buf[WRITE_BUF_LEN];
    const unsigned long n = count >= WRITE_BUF_LEN ? WRITE_BUF_LEN - 1 : count;
    if (copy_from_user(buf, ubuf, n)) {
        v->result = -EFAULT;
        return false;
    }
    buf[n] = '\0';
    if (form->echo)
        printk(form->echo, buf);
    if (sscanf(buf, form->scan, &v->first, &v->second) < 2) {
        printk(form->usage, form->what, usage_arg);
        v->result = static_cast<long>(count);
        return false;
    }
    v->result = static_cast<long>(n);
    return true;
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

static const write_form detect_form = {"%d  %255s", "usage: <num>  <value>\n", nullptr, nullptr};

int loop_detect_write_proc(struct file *file, const char *buffer, unsigned long count, void *data) {
    (void)file;
    (void)data;
    write_values v;
    if (!take_write(buffer, count, &detect_form, 0, &v))
        return static_cast<int>(v.result);
    if (static_cast<u32>(v.first) >= PARAM_COUNT)
        return -EFAULT;
    if (param_vaule_modify(static_cast<u32>(v.first), v.second.word) < 0)
        return -EFAULT;
    return static_cast<int>(v.result);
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

static const write_form lanstatus_form = {"%d  %d", port_usage, "num",
                                          "loop_lanstatus_write_proc:get_buf=%s\n"};

int loop_lanstatus_write_proc(struct file *file, const char *buffer, unsigned long count,
                              void *data) {
    (void)file;
    (void)data;
    const s32 ports = READ_ONCE(det.itf_num);
    write_values v;
    if (!take_write(buffer, count, &lanstatus_form, ports - 1, &v))
        return static_cast<int>(v.result);
    const int index = v.first;
    if (index < 0 || index > ports - 1)
        return -EFAULT;
    const layout_view &layout = current_layout();
    if (static_cast<u32>(index) >= layout.flag_ports)
        return -EFAULT;
    WRITE_ONCE(layout.port_status[index], v.second.number);
    return static_cast<int>(v.result);
}

static const write_form operate_form = {"%d  %d", port_usage, "lanport", nullptr};

/* Reached only through its proc entry: noinline keeps it whole, where the
 * compiler would split the edition test off into a wrapper of its own. */
__attribute__((noinline)) int operate_lanport_write_proc(struct file *file, const char *buffer,
                                                         unsigned long count, void *data) {
    (void)file;
    (void)data;
    if (!READ_ONCE(ZORSUPPORT_VESKO_VAL))
        return 0;

    const layout_view &layout = current_layout();
    const int highest = static_cast<int>(layout.type_ports);
    write_values v;
    if (!take_write(buffer, count, &operate_form, highest, &v))
        return static_cast<int>(v.result);
    const int port = v.first;
    const int value = v.second.number;
    if (port < 0 || port > highest || (value != 0 && value != 1))
        return -EFAULT;

    const int first = port == 0 ? 1 : port;
    const int last = port == 0 ? highest : port;
    for (int p = first; p <= last; p++)
        set_lan_port_by_hand(static_cast<u8>(p), value, layout);
    return static_cast<int>(v.result);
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
