/* control_fs.cpp - FUSE low-level operations over the control files. */
#define FUSE_USE_VERSION 35
#include "control_fs.hpp"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace loopdetectd {
namespace {

// Turns the kernel's file requests into calls of the three handlers. mount() opens the libfuse
// session, and refresh() builds a tree of nodes keyed by inode number from the handlers' path
// list. serve() then takes requests off the session, and libfuse passes them through kOps to the
// op_ functions, which find the ControlFs in the request's user data and the node by its inode.
// All of it runs without locks on the thread that calls serve(), so that thread must not touch the
// mounted files itself: it would wait for its own answer.
constexpr double kTimeout = 1.0;     /* seconds the kernel may cache names and attributes */
constexpr int kRequestsPerWake = 16; /* then the sockets get their turn */
constexpr mode_t kDirMode = 0755;
constexpr mode_t kReadableMode = 0644;
constexpr mode_t kWriteOnlyMode = 0200;

/* libfuse reports mount failures through its log: kept for our one line. */
std::string g_fuse_message;
// Each message overwrites the last, so mount() reports the final one, cut to 511 characters.
// Trailing newlines go because the text ends up inside a one-line error.
void keep_fuse_message(enum fuse_log_level, const char *fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    g_fuse_message = buf;
    while (!g_fuse_message.empty() && g_fuse_message.back() == '\n')
        g_fuse_message.pop_back();
}

ControlFs &fs_of(fuse_req_t req) {
    return *static_cast<ControlFs *>(fuse_req_userdata(req));
}

void fill_attr(const ControlFs &fs, const ControlFs::Node &n, struct stat &st) {
    std::memset(&st, 0, sizeof(st));
    st.st_ino = n.ino;
    st.st_uid = fs.uid();
    st.st_gid = fs.gid();
    st.st_mtime = st.st_ctime = st.st_atime = static_cast<time_t>(fs.mtime());
    if (n.dir) {
        st.st_mode = S_IFDIR | kDirMode;
        st.st_nlink = 2;
    } else {
        /* Size 0, as proc files: readers read until nothing comes. */
        st.st_mode = S_IFREG | (n.readable ? kReadableMode : kWriteOnlyMode);
        st.st_nlink = 1;
    }
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    ControlFs &fs = fs_of(req);
    const ControlFs::Node *p = fs.node(parent);
    if (p == nullptr || !p->dir)
        return static_cast<void>(fuse_reply_err(req, ENOTDIR));
    const auto it = p->children.find(std::string_view(name));
    if (it == p->children.end())
        return static_cast<void>(fuse_reply_err(req, ENOENT));
    fuse_entry_param e{};
    e.ino = it->second;
    e.attr_timeout = e.entry_timeout = kTimeout;
    // The child's node exists, because refresh() fills nodes_ and children together.
    fill_attr(fs, *fs.node(it->second), e.attr);
    fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    ControlFs &fs = fs_of(req);
    const ControlFs::Node *n = fs.node(ino);
    if (n == nullptr)
        return static_cast<void>(fuse_reply_err(req, ENOENT));
    struct stat st;
    fill_attr(fs, *n, st);
    fuse_reply_attr(req, &st, kTimeout);
}

/* Only the truncation of `> file` is accepted, and changes nothing. */
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int to_set, fuse_file_info *) {
    ControlFs &fs = fs_of(req);
    const ControlFs::Node *n = fs.node(ino);
    if (n == nullptr)
        return static_cast<void>(fuse_reply_err(req, ENOENT));
    constexpr int kTimes = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                           FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_CTIME;
    // Time changes pass too and are ignored like the size; a change of mode or owner gets EPERM.
    // The reply carries the attributes as they were.
    if (to_set & ~(FUSE_SET_ATTR_SIZE | kTimes))
        return static_cast<void>(fuse_reply_err(req, EPERM));
    struct stat st;
    fill_attr(fs, *n, st);
    fuse_reply_attr(req, &st, kTimeout);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    const ControlFs::Node *n = fs_of(req).node(ino);
    if (n == nullptr)
        return static_cast<void>(fuse_reply_err(req, ENOENT));
    if (n->dir)
        return static_cast<void>(fuse_reply_err(req, EISDIR));
    // The attributes say size 0, at which a cached read would end at once; direct_io sends the
    // read to op_read whatever the size.
    fi->direct_io = 1; /* every read reaches the handler, nothing is cached */
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

// The handler makes the whole text anew for each request, and the slice asked for is cut from it:
// of 100 bytes, offset 96 with size 4096 yields 4. The next read, at 100, gets an empty reply,
// which means end of file. A file read in several calls can therefore mix text from different
// moments.
void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
    ControlFs &fs = fs_of(req);
    const ControlFs::Node *n = fs.node(ino);
    if (n == nullptr || n->dir)
        return static_cast<void>(fuse_reply_err(req, n == nullptr ? ENOENT : EISDIR));
    std::string text;
    const int err = fs.handlers().read(n->path, text);
    if (err < 0)
        return static_cast<void>(fuse_reply_err(req, -err));
    if (off < 0 || static_cast<std::size_t>(off) >= text.size())
        return static_cast<void>(fuse_reply_buf(req, nullptr, 0));
    const std::size_t from = static_cast<std::size_t>(off);
    fuse_reply_buf(req, text.data() + from, std::min(size, text.size() - from));
}

// The offset is ignored: each request goes to the handler as a command of its own, even one that
// continues an earlier write.
void op_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t,
              fuse_file_info *) {
    ControlFs &fs = fs_of(req);
    const ControlFs::Node *n = fs.node(ino);
    if (n == nullptr || n->dir)
        return static_cast<void>(fuse_reply_err(req, n == nullptr ? ENOENT : EISDIR));
    const int r = fs.handlers().write(n->path, std::span<const char>(buf, size));
    if (r < 0)
        return static_cast<void>(fuse_reply_err(req, -r));
    fuse_reply_write(req, std::min(static_cast<std::size_t>(r), size));
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
    ControlFs &fs = fs_of(req);
    const ControlFs::Node *n = fs.node(ino);
    if (n == nullptr)
        return static_cast<void>(fuse_reply_err(req, ENOENT));
    if (!n->dir)
        return static_cast<void>(fuse_reply_err(req, ENOTDIR));
    std::vector<std::pair<std::string, const ControlFs::Node *>> entries;
    entries.emplace_back(".", n);
    entries.emplace_back("..", fs.node(n->parent) ? fs.node(n->parent) : n);
    for (const auto &[name, child] : n->children)
        entries.emplace_back(name, fs.node(child));
    std::vector<char> out(size);
    std::size_t used = 0;
    for (std::size_t i = static_cast<std::size_t>(std::max<off_t>(off, 0)); i < entries.size();
         i++) {
        struct stat st;
        fill_attr(fs, *entries[i].second, st);
        // fuse_add_direntry returns the space an entry needs even when it does not fit, and then
        // writes nothing. The offset stored with entry i is i + 1, the index where the next call
        // resumes: "." is 0, ".." is 1, and a listing cut after them goes on at 2 with the first
        // child. An offset past the last entry gives an empty reply, which ends the listing.
        const std::size_t need =
            fuse_add_direntry(req, out.data() + used, size - used, entries[i].first.c_str(), &st,
                              static_cast<off_t>(i + 1));
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, out.data(), used);
}

// Operations left null, such as create or unlink, are answered by libfuse with ENOSYS, so the tree
// changes only through refresh().
const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops ops{};
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.readdir = op_readdir;
    return ops;
}();

} // namespace

// FUSE_ROOT_ID is 1, so the first node below the root gets inode 2. The root is its own parent,
// which makes ".." there lead back to it. The time is taken once and shown for every node as long
// as the object lives.
ControlFs::ControlFs(Token, Handlers handlers)
    : handlers_(std::move(handlers)), next_ino_(FUSE_ROOT_ID + 1), uid_(::geteuid()),
      gid_(::getegid()), mtime_(static_cast<long long>(std::time(nullptr))) {
    Node root;
    root.ino = FUSE_ROOT_ID;
    root.parent = FUSE_ROOT_ID;
    root.dir = true;
    nodes_[FUSE_ROOT_ID] = root;
}

// On failure the early return destroys fs, whose destructor copes with a half-made object:
// session_ may be null, and mounted_ tells whether there is anything to unmount.
std::unique_ptr<ControlFs> ControlFs::mount(const std::string &dir, Handlers handlers,
                                            bool allow_other, std::string &error) {
    auto fs = std::make_unique<ControlFs>(Token{}, std::move(handlers));
    // default_permissions has the kernel check the mode bits from fill_attr, so op_open makes no
    // access check.
    std::string opts = "fsname=loopdetect,subtype=loopdetect,default_permissions";
    if (allow_other)
        opts += ",allow_other";
    const char *argv[] = {"loopdetectd", "-o", opts.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));

    g_fuse_message.clear();
    fuse_set_log_func(keep_fuse_message);
    fs->session_ = fuse_session_new(&args, &kOps, sizeof(kOps), fs.get());
    fuse_opt_free_args(&args); /* parsing may have copied them */
    if (fs->session_ == nullptr) {
        error = "cannot start the control file system" +
                (g_fuse_message.empty() ? std::string() : ": " + g_fuse_message);
        return nullptr;
    }
    if (fuse_session_mount(fs->session_, dir.c_str()) != 0) {
        error = "cannot mount the control files at " + dir +
                (g_fuse_message.empty() ? std::string() : ": " + g_fuse_message);
        return nullptr;
    }
    fs->mounted_ = true;
    // The descriptor must not block, or serve() would hang in its next receive once the queue is
    // empty instead of seeing -EAGAIN.
    const int fd = fuse_session_fd(fs->session_);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fs->refresh();
    return fs;
}

ControlFs::~ControlFs() {
    if (session_ != nullptr) {
        if (mounted_)
            fuse_session_unmount(session_);
        fuse_session_destroy(session_);
    }
    std::free(buf_mem_);
}

int ControlFs::fd() const {
    return fuse_session_fd(session_);
}

const ControlFs::Node *ControlFs::node(std::uint64_t ino) const {
    const auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : &it->second;
}

// Rebuilds every node but the root. ino_of_ survives and numbers are not reused, so an inode the
// kernel still caches names the same path afterwards, or no node if that path is gone. Pointers
// from node() to anything but the root are invalid after this call.
void ControlFs::refresh() {
    for (auto it = nodes_.begin(); it != nodes_.end();)
        it = it->first == FUSE_ROOT_ID ? std::next(it) : nodes_.erase(it);
    nodes_[FUSE_ROOT_ID].children.clear();

    const auto ino_for = [this](const std::string &key) {
        auto [it, fresh] = ino_of_.try_emplace(key, next_ino_);
        if (fresh)
            next_ino_++;
        return it->second;
    };
    for (const std::string &path : handlers_.list()) {
        std::uint64_t parent = FUSE_ROOT_ID;
        std::size_t from = 0;
        while (from < path.size()) {
            const std::size_t slash = path.find('/', from);
            const bool last = slash == std::string::npos;
            const std::string name = path.substr(from, last ? std::string::npos : slash - from);
            from = last ? path.size() : slash + 1;
            if (name.empty())
                continue;
            // The prefix keeps a directory and a file of the same name apart. "kelvra/loop_detect"
            // gives "d:kelvra/" with from at 7, then "f:kelvra/loop_detect" with from at 18; as
            // the first path ever listed it takes inodes 2 and 3.
            const std::string key = (last ? "f:" : "d:") + path.substr(0, from);
            const std::uint64_t ino = ino_for(key);
            Node &n = nodes_[ino];
            n.ino = ino;
            n.parent = parent;
            n.name = name;
            n.dir = !last;
            // Whether a file is readable is found by calling its read handler once, so a refresh
            // runs the read handler of each listed file.
            if (last) {
                n.path = path;
                std::string text;
                /* A file without a read handler answers EIO. */
                n.readable = handlers_.read(path, text) != -EIO;
            }
            nodes_[parent].children[name] = ino;
            parent = ino;
        }
    }
}

bool ControlFs::serve() {
    for (int i = 0; i < kRequestsPerWake; i++) {
        fuse_buf buf{};
        buf.mem = buf_mem_;
        const int r = fuse_session_receive_buf(session_, &buf);
        // libfuse allocates the buffer on the first receive. It is stored back before any return,
        // so that later calls reuse it and the destructor can free it.
        buf_mem_ = buf.mem;
        // Tested before r, because an unmount from outside marks the session as exited and the
        // result alone would look like an interrupted request.
        if (fuse_session_exited(session_))
            return false;
        if (r == -EAGAIN)
            return true;
        if (r <= 0)
            continue; /* interrupted request: the next one is served */
        fuse_session_process_buf(session_, &buf);
    }
    return true;
}

} // namespace loopdetectd
