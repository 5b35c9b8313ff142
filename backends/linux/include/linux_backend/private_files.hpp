/* private_files.hpp - files only root may change: the shut-port record, its
 * lock and the per-interface locks. A file that someone else could write
 * (or replace, through its directory) would let that someone decide which
 * interfaces the daemon brings up, or stop it from starting: such a file is
 * refused, never used.
 *
 * Safe means: owned by root (or the daemon's own user), no write bit for
 * group or others; the directory the same, and every directory above it
 * either the same or root's sticky directory (/tmp), whose entries only
 * their owners can rename. */
#pragma once

#include <memory>
#include <string>

struct stat;

namespace linux_backend {

/* Empty, or one line saying why `dir` is not a safe place for private files.
 * `resolved` (if given) gets the directory with every link resolved: what
 * was checked, and what to open files in, so that a link swapped later
 * cannot lead elsewhere. */
std::string check_private_dir(const std::string &dir, std::string *resolved = nullptr);
/* Empty, or why an open file (its fstat) is not safe to trust. */
std::string check_private_file(const struct stat &st, const std::string &path);

/* The directory part of a path ("." for a bare name). */
std::string dir_of(const std::string &path);

/* An exclusive lock held on a private file (mode 0600) that holds the
 * holder's pid. Only root can open such a file, so no other user can take
 * the lock or keep it from being taken; the lock goes with the process. */
class LockFile {
  public:
    /* Takes the lock at `path`, creating the file. Null when another process
     * holds it (`holder` its pid, 0 if unknown, `error` empty) or on any
     * other failure (`error` says what). */
    static std::unique_ptr<LockFile> take(const std::string &path, long &holder,
                                          std::string &error);
    ~LockFile(); /* releases the lock; the file stays */
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    const std::string &path() const { return path_; }
    /* Removes the file, then releases the lock (a clean stop). */
    void remove();

  private:
    struct Token {};

  public:
    LockFile(Token, std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  private:
    std::string path_;
    int fd_ = -1;
};

} // namespace linux_backend
