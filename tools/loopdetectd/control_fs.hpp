/* control_fs.hpp - the module's control files as a FUSE file system, served
 * from the daemon's event loop (one request at a time, on that thread).
 *
 * The tree mirrors the proc registry: "kelvra/loop_detect" becomes
 * DIR/kelvra/loop_detect. A read returns the file's text from the offset
 * asked; a write hands the writer's bytes to the file's write handler in one
 * call, as the proc file system does, and a negative result reaches the
 * writer as that errno (a rejected value: EFAULT, "Bad address"). Files are
 * owned by the daemon's user: readable ones are 0644, others 0200. */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct fuse_session;

namespace loopdetectd {

class ControlFs {
  public:
    struct Handlers {
        /* Paths of the control files, "dir/name". */
        std::function<std::vector<std::string>()> list;
        /* 0 and the whole text, or -errno. */
        std::function<int(std::string_view path, std::string &text)> read;
        /* The handler's result (bytes taken) or -errno. */
        std::function<int(std::string_view path, std::span<const char> bytes)> write;
    };

    /* Mounts at dir (which must exist). Null, with `error` set, on failure. */
    static std::unique_ptr<ControlFs> mount(const std::string &dir, Handlers handlers,
                                            bool allow_other, std::string &error);
    ~ControlFs(); /* unmounts */
    ControlFs(const ControlFs &) = delete;
    ControlFs &operator=(const ControlFs &) = delete;

    int fd() const;
    /* Serves the requests waiting on fd(). False once the file system is gone
     * (unmounted from outside). */
    bool serve();
    /* Takes the list of files afresh (after the module created them). */
    void refresh();

    struct Node {
        std::uint64_t ino = 0;
        std::uint64_t parent = 0;
        std::string name;
        std::string path; /* registry path of a file; empty for directories */
        bool dir = false;
        bool readable = false;
        std::map<std::string, std::uint64_t, std::less<>> children;
    };

  private:
    struct Token {};

  public:
    ControlFs(Token, Handlers handlers);

    /* Called by the FUSE operations (control_fs.cpp). */
    const Node *node(std::uint64_t ino) const;
    const Handlers &handlers() const { return handlers_; }
    unsigned uid() const { return uid_; }
    unsigned gid() const { return gid_; }
    long long mtime() const { return mtime_; }

  private:
    Handlers handlers_;
    fuse_session *session_ = nullptr;
    bool mounted_ = false;
    std::map<std::uint64_t, Node> nodes_;
    std::map<std::string, std::uint64_t, std::less<>> ino_of_; /* stable across refreshes */
    std::uint64_t next_ino_;
    unsigned uid_ = 0, gid_ = 0;
    long long mtime_ = 0;
    void *buf_mem_ = nullptr;
};

} // namespace loopdetectd
