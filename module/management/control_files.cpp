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
    bool operator_only;
};

static const proc_file_def proc_files[PROC_FILES] = {
    {"kelvra/loop_detect", loop_detect_read_proc, loop_detect_write_proc, false},
    {"kelvra/loop_lanstatus", loop_lanstatus_read_proc, loop_lanstatus_write_proc, false},
    {"kelvra/operate_lanport", nullptr, operate_lanport_write_proc, true},
    {"kelvra/loop_detect_status", loop_detect_status_read_proc, nullptr, false},
    {"kelvra/loop_detect_status2", loop_detect_status2_read_proc, nullptr, false},
};

constexpr unsigned long WRITE_BUF_LEN = 1024; /* at most 1023 bytes plus NUL */
constexpr int VALUE_TEXT_MAX = PARAM_VALUE_LEN - 1;

void proc_files_create(void) {
    for (u32 i = 0; i < PROC_FILES; i++) {
        const proc_file_def *def = &proc_files[i];
        det.proc_entries[i] = nullptr;
        if (def->operator_only && !READ_ONCE(ZORSUPPORT_VESKO_VAL))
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

/* Classic read protocol: the whole text is in page; hand out the part at off. */
static int finish_read(char *page, char **start, long off, int count, int *eof, int len) {
    if (off + count >= len)
        *eof = 1;
    *start = page + off;
    const long left = len - off;
    if (left < 0)
        return 0;
    return left < count ? static_cast<int>(left) : count;
}

/* Copy the user's text in, NUL-terminated; returns bytes copied or -EFAULT. */
static long copy_in(char *buf, const char *ubuf, unsigned long count) {
    const unsigned long n = count >= WRITE_BUF_LEN ? WRITE_BUF_LEN - 1 : count;
    if (copy_from_user(buf, ubuf, n))
        return -EFAULT;
    buf[n] = '\0';
    return static_cast<long>(n);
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

int loop_detect_read_proc(char *page, char **start, long off, int count, int *eof, void *data) {
    (void)data;
    int len = sprintf(page, "index paraName paraValue\n");
    for (int i = 0; i < PARAM_COUNT; i++) {
        char name[PARAM_NAME_LEN];
        char value[PARAM_VALUE_LEN];
        snapshot_text(name, det.param_table[i].paraName, PARAM_NAME_LEN);
        snapshot_text(value, det.param_table[i].paraValue, PARAM_VALUE_LEN);
        len += sprintf(page + len, "%d  %s=%s\n", i, name, value);
    }
    return finish_read(page, start, off, count, eof, len);
}

int loop_detect_write_proc(struct file *file, const char *buffer, unsigned long count, void *data) {
    (void)file;
    (void)data;
    char buf[WRITE_BUF_LEN];
    const long copied = copy_in(buf, buffer, count);
    if (copied < 0)
        return -EFAULT;

    int index;
    char value[VALUE_TEXT_MAX + 1];
    if (sscanf(buf, "%d  %255s", &index, value) < 2) {
        printk("usage: <num>  <value>\n");
        return static_cast<int>(count);
    }
    if (static_cast<u32>(index) >= PARAM_COUNT)
        return -EFAULT;
    if (param_vaule_modify(static_cast<u32>(index), value) < 0)
        return -EFAULT;
    return static_cast<int>(copied);
}

int loop_lanstatus_read_proc(char *page, char **start, long off, int count, int *eof, void *data) {
    (void)data;
    int len;
    const layout_view &layout = current_layout();
    const s32 *s = layout.port_status;
    if (layout.eight) {
        len = sprintf(page, "%d  %d  %d  %d  %d  %d  %d  %d\n", READ_ONCE(s[0]), READ_ONCE(s[1]),
                      READ_ONCE(s[2]), READ_ONCE(s[3]), READ_ONCE(s[4]), READ_ONCE(s[5]),
                      READ_ONCE(s[6]), READ_ONCE(s[7]));
    } else {
        len = sprintf(page, "%d  %d  %d  %d %d\n", READ_ONCE(s[0]), READ_ONCE(s[1]),
                      READ_ONCE(s[2]), READ_ONCE(s[3]), READ_ONCE(s[4]));
    }
    return finish_read(page, start, off, count, eof, len);
}

int loop_lanstatus_write_proc(struct file *file, const char *buffer, unsigned long count,
                              void *data) {
    (void)file;
    (void)data;
    char buf[WRITE_BUF_LEN];
    const long copied = copy_in(buf, buffer, count);
    if (copied < 0)
        return -EFAULT;

    printk("loop_lanstatus_write_proc:get_buf=%s\n", buf);
    const s32 ports = READ_ONCE(det.itf_num);
    int index, value;
    if (sscanf(buf, "%d  %d", &index, &value) < 2) {
        printk("usage: <num(0~%d))>  <value(0~1)>\n", ports - 1);
        return static_cast<int>(count);
    }
    if (index < 0 || index > ports - 1)
        return -EFAULT;
    const layout_view &layout = current_layout();
    if (static_cast<u32>(index) >= layout.flag_ports)
        return -EFAULT;
    WRITE_ONCE(layout.port_status[index], value);
    return static_cast<int>(copied);
}

int operate_lanport_write_proc(struct file *file, const char *buffer, unsigned long count,
                               void *data) {
    (void)file;
    (void)data;
    if (!READ_ONCE(ZORSUPPORT_VESKO_VAL))
        return 0;

    char buf[WRITE_BUF_LEN];
    const long copied = copy_in(buf, buffer, count);
    if (copied < 0)
        return -EFAULT;

    const layout_view &layout = current_layout();
    const int highest = layout.hand_ports;
    int port, value;
    if (sscanf(buf, "%d  %d", &port, &value) < 2) {
        printk("usage: <lanport(0~%d))>  <value(0~1)>\n", highest);
        return static_cast<int>(count);
    }
    if (port < 0 || port > highest || (value != 0 && value != 1))
        return -EFAULT;

    const int first = port == 0 ? 1 : port;
    const int last = port == 0 ? highest : port;
    for (int p = first; p <= last; p++)
        set_lan_port_by_hand(static_cast<u8>(p), value, layout);
    return static_cast<int>(copied);
}

/* n characters that writers change byte by byte, then a newline. */
static int read_chars(char *page, char **start, long off, int count, int *eof, const char *src,
                      u32 n) {
    char text[MAX_LAN_PORTS + 1];
    for (u32 i = 0; i < n; i++)
        text[i] = READ_ONCE(src[i]);
    text[n] = '\0';
    const int len = sprintf(page, "%s\n", text);
    return finish_read(page, start, off, count, eof, len);
}

int loop_detect_status_read_proc(char *page, char **start, long off, int count, int *eof,
                                 void *data) {
    (void)data;
    return read_chars(page, start, off, count, eof, det.port_status, MAX_LAN_PORTS);
}

int loop_detect_status2_read_proc(char *page, char **start, long off, int count, int *eof,
                                  void *data) {
    (void)data;
    const layout_view &layout = current_layout();
    return read_chars(page, start, off, count, eof, layout.loop_type, layout.type_ports);
}
