/* proc.cpp - proc entries keyed by path, the kernel's classic read and write
 * paths over them, and copy_from_user confined to the writer's buffer. */
#include "context_internal.hpp"
#include "internal.hpp"
#include "snapshot_parts.hpp"

#include "host_kernel/proc.hpp"

#include "platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

/* Under AddressSanitizer the read page is marked unreachable between calls. */
#if defined(__SANITIZE_ADDRESS__)
#define HOST_PROC_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_PROC_ASAN 1
#endif
#endif
#ifdef HOST_PROC_ASAN
#include <sanitizer/asan_interface.h>
#endif

// Proc entries are kept in a map keyed by path, and the host side's read and write functions run
// their handlers. Both copy what they need from the entry under the registry mutex and let go
// before calling the handler, so a handler may itself make proc calls. Reading repeats one_read
// until it gives 0 or an error. Writing publishes the user buffer for the current thread, and
// copy_from_user checks its source against that. A removed entry gets another magic and is kept
// until reset_proc, so a stale pointer to it can still be recognised.
struct proc_dir_entry {
    u32 magic = 0;
    std::string path;
    u32 mode = 0;
    read_proc_t *read = nullptr;
    write_proc_t *write = nullptr;
    void *data = nullptr;
};

struct file {
    const proc_dir_entry *entry;
};

namespace host_kernel {
namespace {

using detail::report_misuse;

// An entry carries this value from creation until remove_proc_entry overwrites it with
// kRemovedMagic; entry_usable accepts nothing else.
constexpr u32 kEntryMagic = 0x50524F43;
constexpr u32 kRemovedMagic = 0x50524F44;
constexpr long kProcBlockSize = PROC_PAGE_SIZE - 1024; /* the most one handler call is asked */
constexpr std::size_t kMaxReadText = 1u << 20;         /* a read that never ends is cut here */
constexpr unsigned char kPagePoison = 0x5A;

/* The order of std::less on strings (bytes as unsigned char, a prefix
 * first), compared in place a word at a time: the standard comparison goes
 * through memcmp, which under the sanitizers is an interceptor that checks
 * both ranges and hands every differing pair to a fuzzer's comparison hooks,
 * for each node of every lookup. Both views are whole strings whose bytes
 * were in bounds when the views were made (a path's length comes from the
 * string or strlen), so the loop needs no sanitizer checks of its own. */
struct PathLess {
    using is_transparent = void;
    static bool less(std::string_view a, std::string_view b) {
        return less(a.data(), a.size(), b.data(), b.size());
    }
    /* Plain pointers and sizes: a string_view member used in here is not
     * inlined (its sanitizer attributes differ), each use a call. */
    __attribute__((no_sanitize("address", "undefined"))) static bool
    less(const char *a, std::size_t a_size, const char *b, std::size_t b_size) {
        const std::size_t n = a_size < b_size ? a_size : b_size;
        const auto *x = reinterpret_cast<const unsigned char *>(a);
        const auto *y = reinterpret_cast<const unsigned char *>(b);
        std::size_t i = 0;
        /* Paths share long prefixes ("kelvra/loop_detect..."): skip equal words. */
        for (; i + 8 <= n; i += 8) {
            std::uint64_t u, v;
            __builtin_memcpy(&u, x + i, 8);
            __builtin_memcpy(&v, y + i, 8);
            if (u != v)
                break;
        }
        for (; i < n; i++)
            if (x[i] != y[i])
                return x[i] < y[i];
        return a_size < b_size;
    }
    bool operator()(std::string_view a, std::string_view b) const { return less(a, b); }
    static bool equal(std::string_view a, std::string_view b) {
        return a.size() == b.size() && !less(a, b) && !less(b, a);
    }
};

using EntryMap = std::map<std::string, std::unique_ptr<proc_dir_entry>, PathLess>;

struct Registry {
    std::mutex mutex;
    EntryMap entries;
    /* Removed entries, kept so a late use is caught; as the map's nodes, so
     * that a restore puts them back without allocating. */
    std::vector<EntryMap::node_type> removed;
    std::set<std::string, std::less<>> fail_create;
    /* Events name their path by pointer into this set of every path an
     * event has named since the last reset: recording one allocates nothing
     * once its path is known (a fuzz input unloads and comes back to a
     * snapshot every time). */
    std::set<std::string, PathLess> event_paths;
    /* Changes whenever event_paths forgets its paths (a reset): a pointer
     * into it taken under one epoch is valid while the epoch lasts. */
    std::uint64_t paths_epoch = 1;
    struct Event {
        ProcEvent::Kind kind;
        const std::string *path;
    };
    std::vector<Event> events;

    const std::string *known_path(std::string_view path) {
        auto it = event_paths.find(path);
        if (it == event_paths.end())
            it = event_paths.emplace(path).first;
        return &*it;
    }
    void record(ProcEvent::Kind kind, std::string_view path) {
        ++changes;
        events.push_back({kind, known_path(path)});
    }
    std::vector<ProcEvent> event_list() const {
        std::vector<ProcEvent> out;
        out.reserve(events.size());
        for (const Event &e : events)
            out.push_back({e.kind, *e.path});
        return out;
    }
    detail::FailPoint copy_fail;
    std::uint64_t copy_calls = 0;
    std::uint64_t generation = 0; /* proc_generation() */
    /* Moves with every change to anything above but the mutex (a restore
     * included): equal counts mean nothing has changed in between. */
    std::uint64_t changes = 0;
    /* The part the registry was last brought back to, by its serial, and
     * `changes` right after: while that count stands, the registry is as
     * that restore left it and a restore of the same part again has nothing
     * to do (a fuzz input that changed nothing comes back to the snapshot it
     * started from). The entries that restore moved, for its caller again. */
    std::uint64_t restored_serial = 0;
    std::uint64_t restored_changes = 0;
    std::vector<std::pair<const proc_dir_entry *, proc_dir_entry *>> restored_moved;
};
std::uint64_t part_serials = 0; /* ProcPart::serial: 0 is none */

Registry &reg() {
    static Registry r;
    return r;
}

/* The user buffer of the write in progress on this thread. */
struct UserRegion {
    const char *begin = nullptr;
    const char *end = nullptr;
};
// Kept per thread, so writes running at the same time each see their own buffer. A null begin
// means that this thread has no write in progress.
thread_local UserRegion user_region;

class UserRegionScope {
  public:
    // The previous region is saved and put back by the destructor, so a handler that writes
    // another proc file finds its own buffer in force again afterwards.
    UserRegionScope(const char *begin, std::size_t n) : saved_(user_region) {
        user_region = {begin, begin + n};
    }
    ~UserRegionScope() { user_region = saved_; }
    UserRegionScope(const UserRegionScope &) = delete;
    UserRegionScope &operator=(const UserRegionScope &) = delete;

  private:
    UserRegion saved_;
};

// Reads the magic of an entry that may have been removed, which works only because the registry
// keeps removed entries allocated. It takes no lock itself, so callers may already hold the
// registry mutex.
bool entry_usable(const proc_dir_entry *entry, const char *op) {
    if (entry == nullptr) {
        report_misuse(Misuse::Proc, "%s on a null entry", op);
        return false;
    }
    if (entry->magic != kEntryMagic) {
        report_misuse(Misuse::Proc, "%s on an entry that was removed", op);
        return false;
    }
    return true;
}

std::string path_of(const char *name, const proc_dir_entry *parent) {
    if (parent == nullptr)
        return name;
    // The parent's path is already complete, so nesting works to any depth: parent "a/b" and name
    // "c" give "a/b/c".
    return parent->path + "/" + name;
}

/* Memory lent for the length of one call: kept per thread and per use
 * instead of asked of the allocator every time (a fuzz input makes hundreds
 * of writes and reads). Under AddressSanitizer only the n bytes lent are
 * reachable, and only during the call: the bytes before and after them and
 * all of it between calls are marked unreachable, as the ends of an
 * allocation of exactly n bytes and a freed one are, so a handler that
 * reaches past what it was given, or keeps the pointer and uses it later, is
 * still caught. A use that is lent again while its memory is out (a handler
 * that reads or writes a file itself) gets an allocation of its own. */
template <typename Use> class Lent {
  public:
    explicit Lent(std::size_t n) : size_(n) {
        Cache &c = cache();
        if (c.busy) {
            own_ = std::make_unique_for_overwrite<char[]>(n);
            data_ = own_.get();
            return;
        }
        c.busy = true;
        cached_ = true;
        if (!c.base || c.capacity < n) {
            c.release();
            c.capacity = std::max(n, kMinCapacity);
            c.base = std::make_unique_for_overwrite<char[]>(kLead + c.capacity);
            poison(c.base.get(), kLead + c.capacity);
        }
        data_ = c.base.get() + kLead;
        unpoison(data_, n);
    }
    ~Lent() {
        if (!cached_)
            return;
        poison(data_, size_);
        cache().busy = false;
    }
    Lent(const Lent &) = delete;
    Lent &operator=(const Lent &) = delete;
    char *get() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    /* Unreachable bytes in front of the lent ones; a multiple of the
     * sanitizer's 8-byte granule, so the lent bytes start on one and only
     * their end may share a granule with unreachable bytes. */
    static constexpr std::size_t kLead = 16;
    static constexpr std::size_t kMinCapacity = 64;
    static void poison([[maybe_unused]] char *p, [[maybe_unused]] std::size_t n) {
#ifdef HOST_PROC_ASAN
        ASAN_POISON_MEMORY_REGION(p, n);
#endif
    }
    static void unpoison([[maybe_unused]] char *p, [[maybe_unused]] std::size_t n) {
#ifdef HOST_PROC_ASAN
        ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
    }
    struct Cache {
        std::unique_ptr<char[]> base;
        std::size_t capacity = 0;
        bool busy = false;
        void release() {
            if (base)
                unpoison(base.get(), kLead + capacity);
            base.reset();
            capacity = 0;
        }
        ~Cache() { release(); }
    };
    static Cache &cache() {
        thread_local Cache c;
        return c;
    }
    std::size_t size_;
    char *data_ = nullptr;
    bool cached_ = false;
    std::unique_ptr<char[]> own_;
};

/* The page one read() call lends the handler. The kernel takes a free page
 * per call, its bytes whatever was there before: poisoned here, so a byte the
 * handler did not write shows in the text. A page is lent per call (a read in
 * small pieces made hundreds of calls) and poisoned afresh for every one. */
class ReadPage {
  public:
    ReadPage() : page_(PROC_PAGE_SIZE) { std::memset(page_.get(), kPagePoison, PROC_PAGE_SIZE); }
    char *get() const { return page_.get(); }

  private:
    struct Use;
    Lent<Use> page_;
};

/* One read() system call of `user.size()` bytes at *pos, as the kernel's
 * classic proc read path serves it. Returns bytes given or -errno. */
long one_read(read_proc_t *read, void *data, std::span<char> user, long *pos, ProcRead &out) {
    const ReadPage page;
    const auto page_addr = reinterpret_cast<std::uintptr_t>(page.get());

    long nbytes = static_cast<long>(user.size());
    long given = 0;
    char *buf = user.data();
    int eof = 0;
    while (nbytes > 0 && !eof) {
        const int count = static_cast<int>(std::min(kProcBlockSize, nbytes));
        char *start = nullptr;
        long n = read(page.get(), &start, *pos, count, &eof, data);

        ProcHandlerCall call{
            *pos, count, static_cast<int>(n), eof != 0, ProcHandlerCall::Start::Null, 0};
        const auto start_addr = reinterpret_cast<std::uintptr_t>(start);
        if (start != nullptr && start_addr < page_addr) {
            call.start = ProcHandlerCall::Start::Token;
            call.start_value = static_cast<long>(start_addr);
        } else if (start != nullptr) {
            call.start = ProcHandlerCall::Start::InPage;
            call.start_value = static_cast<long>(start_addr - page_addr);
        }
        out.calls.push_back(call);

        if (n == 0)
            break;
        if (n < 0) {
            if (given == 0)
                given = n;
            break;
        }

        const char *from;
        long advance;
        switch (call.start) {
        case ProcHandlerCall::Start::Null:
            /* Data at offset *pos within the page; n counts from the page start. */
            if (n > PROC_PAGE_SIZE) {
                report_misuse(Misuse::Proc, "read handler returned %ld, more than a page", n);
                n = PROC_PAGE_SIZE;
            }
            n -= *pos;
            if (n <= 0)
                return given;
            n = std::min<long>(n, count);
            from = page.get() + *pos;
            advance = n;
            break;
        case ProcHandlerCall::Start::Token:
            /* Data at the page start; the offset moves by the token. */
            if (n > PROC_PAGE_SIZE) {
                report_misuse(Misuse::Proc, "read handler returned %ld, more than a page", n);
                n = PROC_PAGE_SIZE;
            }
            from = page.get();
            advance = call.start_value;
            break;
        case ProcHandlerCall::Start::InPage:
        default:
            if (call.start_value > PROC_PAGE_SIZE) {
                report_misuse(Misuse::Proc, "read handler set *start outside the page");
                return given == 0 ? -EFAULT : given;
            }
            if (n > PROC_PAGE_SIZE - call.start_value) {
                report_misuse(Misuse::Proc, "read handler returned %ld past the page end", n);
                n = PROC_PAGE_SIZE - call.start_value;
            }
            n = std::min<long>(n, count);
            from = start;
            advance = n;
            break;
        }
        if (n > nbytes) {
            report_misuse(Misuse::Proc, "read handler gave %ld bytes for a read of %ld", n, nbytes);
            n = nbytes;
        }
        std::memcpy(buf, from, static_cast<std::size_t>(n));
        *pos += advance;
        nbytes -= n;
        buf += n;
        given += n;
    }
    return given;
}

} // namespace

ProcRead read_proc_file(std::string_view path, std::size_t user_chunk) {
    ProcRead out;
    read_proc_file(path, user_chunk, out);
    return out;
}

void read_proc_file(std::string_view path, std::size_t user_chunk, ProcRead &out) {
    out.error = 0;
    out.text.clear();
    out.calls.clear();
    out.reads = 0;
    read_proc_t *read = nullptr;
    void *data = nullptr;
    {
        Registry &r = reg();
        std::lock_guard lock(r.mutex);
        auto it = r.entries.find(path);
        if (it == r.entries.end()) {
            out.error = -ENOENT;
            return;
        }
        read = it->second->read;
        data = it->second->data;
    }
    if (read == nullptr) {
        out.error = -EIO;
        return;
    }
    /* The reader's buffer, exactly as long as one read() asks for. */
    struct UserUse;
    const Lent<UserUse> user(std::max<std::size_t>(user_chunk, 1));
    out.calls.reserve(64); /* a short file read in small pieces, without regrowing */
    long pos = 0;
    for (;;) {
        ++out.reads;
        const long got = one_read(read, data, {user.get(), user.size()}, &pos, out);
        if (got < 0) {
            out.error = static_cast<int>(got);
            break;
        }
        if (got == 0)
            break;
        out.text.append(user.get(), static_cast<std::size_t>(got));
        if (out.text.size() > kMaxReadText) {
            report_misuse(Misuse::Proc, "read of %.*s does not end", static_cast<int>(path.size()),
                          path.data());
            out.error = -EFBIG;
            break;
        }
    }
}

int write_proc_file(std::string_view path, std::string_view text) {
    std::string line(text);
    line += '\n';
    return write_proc_file_raw(path, line);
}

int write_proc_file_raw(std::string_view path, std::span<const char> bytes) {
    write_proc_t *write = nullptr;
    void *data = nullptr;
    const proc_dir_entry *entry = nullptr;
    {
        Registry &r = reg();
        std::lock_guard lock(r.mutex);
        auto it = r.entries.find(path);
        if (it == r.entries.end())
            return -ENOENT;
        entry = it->second.get();
        write = entry->write;
        data = entry->data;
    }
    if (write == nullptr)
        return -EIO;
    /* The user's buffer, exactly as long as what is written. */
    struct UserUse;
    const Lent<UserUse> user(bytes.size());
    if (!bytes.empty())
        std::memcpy(user.get(), bytes.data(), bytes.size());
    UserRegionScope scope(user.get(), bytes.size());
    file f{entry};
    return write(&f, user.get(), bytes.size(), data);
}

bool proc_exists(std::string_view path) {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    return r.entries.find(path) != r.entries.end();
}

u32 proc_mode(std::string_view path) {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(path);
    // A missing path gives 0, the same as an entry created with mode 0; proc_exists tells them
    // apart.
    return it == r.entries.end() ? 0 : it->second->mode;
}

std::vector<std::string> proc_paths() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> out;
    for (const auto &[path, entry] : r.entries)
        out.push_back(path);
    return out;
}

std::uint64_t proc_generation() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    return r.generation;
}

std::vector<ProcEvent> proc_events() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    return r.event_list();
}

void fail_proc_create(std::string_view path, bool on) {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    ++r.changes;
    if (on)
        r.fail_create.emplace(path);
    else if (auto it = r.fail_create.find(path); it != r.fail_create.end())
        r.fail_create.erase(it);
}

void fail_copy_from_user_nth(unsigned n) {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    ++r.changes;
    r.copy_fail.arm_nth(n);
}

void fail_copy_from_user_all(bool on) {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    ++r.changes;
    r.copy_fail.set_all(on);
}

std::uint64_t copy_from_user_calls() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    return r.copy_calls;
}

void reset_proc() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    r.entries.clear();
    r.removed.clear();
    r.fail_create.clear();
    r.events.clear();
    r.event_paths.clear();
    ++r.paths_epoch;
    ++r.generation;
    r.copy_fail.clear();
    r.copy_calls = 0;
    ++r.changes;
}

} // namespace host_kernel

/* ---- the module's calls ------------------------------------------------------ */
using namespace host_kernel;

struct proc_dir_entry *create_proc_entry(const char *name, u32 mode,
                                         struct proc_dir_entry *parent) {
    detail::might_sleep("create_proc_entry");
    if (name == nullptr) {
        report_misuse(Misuse::Proc, "create_proc_entry with a null name");
        return nullptr;
    }
    if (parent != nullptr && !entry_usable(parent, "create_proc_entry parent"))
        return nullptr;
    std::string path = path_of(name, parent);
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    if (r.fail_create.count(path) != 0) {
        r.record(ProcEvent::Kind::CreateFailed, path);
        return nullptr;
    }
    if (r.entries.count(path) != 0) {
        report_misuse(Misuse::Proc, "create_proc_entry: %s already registered", path.c_str());
        r.record(ProcEvent::Kind::CreateFailed, path);
        return nullptr;
    }
    auto entry = std::make_unique<proc_dir_entry>();
    entry->magic = kEntryMagic;
    entry->path = path;
    entry->mode = mode;
    proc_dir_entry *raw = entry.get();
    r.entries.emplace(path, std::move(entry));
    ++r.generation;
    r.record(ProcEvent::Kind::Created, path);
    return raw;
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent) {
    detail::hold_point(HoldAt::ProcRemove);
    detail::might_sleep("remove_proc_entry");
    if (name == nullptr) {
        report_misuse(Misuse::Proc, "remove_proc_entry with a null name");
        return;
    }
    if (parent != nullptr && !entry_usable(parent, "remove_proc_entry parent"))
        return;
    std::string joined;
    if (parent != nullptr)
        joined = path_of(name, parent);
    const std::string_view path = parent != nullptr ? std::string_view(joined) : name;
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(path);
    if (it == r.entries.end()) {
        report_misuse(Misuse::Proc, "remove_proc_entry: no entry %.*s",
                      static_cast<int>(path.size()), path.data());
        r.record(ProcEvent::Kind::RemoveMissing, path);
        return;
    }
    it->second->magic = kRemovedMagic;
    r.removed.push_back(r.entries.extract(it));
    ++r.generation;
    r.record(ProcEvent::Kind::Removed, path);
}

void proc_set_read(struct proc_dir_entry *entry, read_proc_t *fn) {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    ++r.changes;
    if (entry_usable(entry, "proc_set_read"))
        entry->read = fn;
}

void proc_set_write(struct proc_dir_entry *entry, write_proc_t *fn) {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    ++r.changes;
    if (entry_usable(entry, "proc_set_write"))
        entry->write = fn;
}

unsigned long copy_from_user(void *to, const void *from, unsigned long n) {
    detail::might_sleep("copy_from_user"); /* a fault on the user page sleeps */
    Registry &r = reg();
    bool fail;
    {
        std::lock_guard lock(r.mutex);
        ++r.changes;
        ++r.copy_calls;
        fail = r.copy_fail.hit();
    }
    if (n == 0)
        return 0;
    auto *dst = static_cast<char *>(to);
    if (fail) {
        std::memset(dst, 0, n);
        return n;
    }
    const UserRegion region = user_region;
    if (region.begin == nullptr) {
        /* No write in progress: a plain copy (host-side callers). */
        std::memcpy(dst, from, n);
        return 0;
    }
    const auto f = reinterpret_cast<std::uintptr_t>(from);
    const auto b = reinterpret_cast<std::uintptr_t>(region.begin);
    const auto e = reinterpret_cast<std::uintptr_t>(region.end);
    if (f < b || f > e) {
        std::memset(dst, 0, n);
        return n;
    }
    const unsigned long avail = static_cast<unsigned long>(e - f);
    const unsigned long copied = std::min(n, avail);
    std::memcpy(dst, from, copied);
    std::memset(dst + copied, 0, n - copied); /* the kernel zeroes what it could not copy */
    return n - copied;
}

/* ---- snapshot (snapshot.cpp) -------------------------------------------------- */
namespace host_kernel::detail {

std::uint64_t proc_changes() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    return r.changes;
}

ProcPart save_proc() {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    ProcPart part;
    for (const auto &[path, e] : r.entries)
        part.entries.push_back({e.get(), e->path, e->mode, e->read, e->write, e->data});
    part.fail_create = r.fail_create;
    part.events = r.event_list();
    /* Named now, under the registry's current set of paths: a restore within
     * it allocates nothing for them. */
    part.event_paths.reserve(r.events.size());
    for (const Registry::Event &e : r.events)
        part.event_paths.push_back(e.path);
    part.event_paths_epoch = r.paths_epoch;
    part.copy_fail = r.copy_fail;
    part.copy_calls = r.copy_calls;
    part.serial = ++part_serials;
    return part;
}

std::vector<std::pair<const proc_dir_entry *, proc_dir_entry *>>
restore_proc(const ProcPart &part) {
    Registry &r = reg();
    std::lock_guard lock(r.mutex);
    if (part.serial != 0 && r.restored_serial == part.serial && r.changes == r.restored_changes)
        return r.restored_moved;
    ++r.generation;
    /* Every entry object the registry holds, live or removed, with its map
     * node: a restore after an unload puts the same nodes back. */
    while (!r.entries.empty())
        r.removed.push_back(r.entries.extract(r.entries.begin()));
    std::vector<EntryMap::node_type> &held = r.removed;

    std::vector<std::pair<const proc_dir_entry *, proc_dir_entry *>> moved;
    for (const ProcPart::Entry &saved : part.entries) {
        /* The object at the saved address, else one that had the same path
         * (so a file keeps one address across snapshots), else a new one. */
        EntryMap::node_type node;
        for (auto &h : held)
            if (h && h.mapped().get() == saved.address) {
                node = std::move(h);
                break;
            }
        for (auto &h : held)
            if (!node && h && PathLess::equal(h.mapped()->path, saved.path))
                node = std::move(h);
        proc_dir_entry *entry;
        /* The saved entries are in the map's order: each goes in at the end. */
        if (node) {
            if (!PathLess::equal(node.key(), saved.path))
                node.key() = saved.path;
            entry = node.mapped().get();
            r.entries.insert(r.entries.end(), std::move(node));
        } else {
            auto fresh = std::make_unique<proc_dir_entry>();
            entry = fresh.get();
            r.entries.emplace_hint(r.entries.end(), saved.path, std::move(fresh));
        }
        if (entry != saved.address) {
            if (moved.empty())
                moved.reserve(part.entries.size());
            moved.emplace_back(saved.address, entry);
        }
        entry->magic = kEntryMagic;
        if (!PathLess::equal(entry->path, saved.path))
            entry->path = saved.path;
        entry->mode = saved.mode;
        entry->read = saved.read;
        entry->write = saved.write;
        entry->data = saved.data;
    }
    /* What was not put back stays removed, one object per path (a later
     * restore that needs the path again takes it instead of allocating); the
     * others go, and a late use of them is a use after free. */
    std::size_t kept = 0;
    for (std::size_t i = 0; i < r.removed.size(); i++) {
        EntryMap::node_type &h = r.removed[i];
        if (!h)
            continue;
        bool duplicate = false;
        for (std::size_t k = 0; k < kept && !duplicate; k++)
            duplicate = PathLess::equal(r.removed[k].mapped()->path, h.mapped()->path);
        if (duplicate)
            continue;
        h.mapped()->magic = kRemovedMagic;
        if (i != kept)
            std::swap(r.removed[kept], h);
        kept++;
    }
    r.removed.resize(kept);
    r.fail_create = part.fail_create;
    /* The events again, their paths named as the registry knows them: named
     * when the part was saved, looked up again by the first restore after
     * the registry forgot its set of paths, and kept with the part while the
     * registry keeps them. */
    if (part.event_paths_epoch != r.paths_epoch) {
        part.event_paths.clear();
        for (const ProcEvent &e : part.events)
            part.event_paths.push_back(r.known_path(e.path));
        part.event_paths_epoch = r.paths_epoch;
    }
    r.events.clear();
    for (std::size_t i = 0; i < part.events.size(); i++)
        r.events.push_back({part.events[i].kind, part.event_paths[i]});
    r.copy_fail = part.copy_fail;
    r.copy_calls = part.copy_calls;
    ++r.changes;
    r.restored_serial = part.serial;
    r.restored_changes = r.changes;
    r.restored_moved = moved;
    return moved;
}

} // namespace host_kernel::detail
