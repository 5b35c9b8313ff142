/* private_files.cpp - ownership and mode checks, and lock files. */
#include "linux_backend/private_files.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace linux_backend {
namespace {

bool trusted_owner(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

std::string mode_text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

std::string why_unsafe(const struct stat &st, const std::string &what, const std::string &path) {
    if (!trusted_owner(st.st_uid))
        return what + " " + path + " is owned by uid " + std::to_string(st.st_uid) + ", not root";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return what + " " + path + " is writable by others (mode " + mode_text(st.st_mode) +
               "); only root may write it";
    return {};
}

} // namespace

std::string dir_of(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string check_private_dir(const std::string &dir, std::string *resolved) {
    char real[PATH_MAX];
    if (::realpath(dir.c_str(), real) == nullptr)
        return "directory " + dir + ": " + std::strerror(errno);
    std::string at = real;
    if (resolved != nullptr)
        *resolved = at;
    bool first = true;
    for (;;) {
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0)
            return "directory " + at + ": " + std::strerror(errno);
        if (!S_ISDIR(st.st_mode))
            return at + " is not a directory";
        const bool root_sticky = trusted_owner(st.st_uid) && (st.st_mode & S_ISVTX);
        if (first || !root_sticky)
            if (std::string why = why_unsafe(st, "directory", at); !why.empty())
                return why;
        if (at == "/")
            return {};
        at = dir_of(at);
        first = false;
    }
}

std::string check_private_file(const struct stat &st, const std::string &path) {
    if (!S_ISREG(st.st_mode))
        return path + " is not a regular file";
    return why_unsafe(st, "file", path);
}

std::unique_ptr<LockFile> LockFile::take(const std::string &path, long &holder,
                                         std::string &error) {
    holder = 0;
    error.clear();
    /* The lock must be on the file the path names now: a holder that stops
     * removes its file, and one opened just before would be gone. */
    for (int attempt = 0; attempt < 3; attempt++) {
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
        if (fd < 0) {
            error = "cannot open the lock " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        struct stat held {};
        if (::fstat(fd, &held) != 0) {
            error = "cannot read the lock " + path + ": " + std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        if (std::string why = check_private_file(held, path); !why.empty()) {
            error = why;
            ::close(fd);
            return nullptr;
        }
        if (held.st_mode & 077)
            ::fchmod(fd, 0600); /* a reader must not be able to open it */
        if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
            const int err = errno;
            if (err == EWOULDBLOCK) {
                char buf[32] = {};
                const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
                if (n > 0) {
                    long pid = 0;
                    const auto [end, ec] = std::from_chars(buf, buf + n, pid);
                    if (ec == std::errc())
                        holder = pid;
                }
            } else {
                error = "cannot lock " + path + ": " + std::strerror(err);
            }
            ::close(fd);
            return nullptr;
        }
        struct stat named {};
        if (::stat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
            named.st_dev == held.st_dev) {
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
                ::ftruncate(fd, static_cast<off_t>(pid.size())) != 0) {
                error = "cannot write the lock " + path + ": " + std::strerror(errno);
                ::close(fd);
                return nullptr;
            }
            return std::make_unique<LockFile>(Token{}, path, fd);
        }
        ::close(fd);
    }
    error = "the lock " + path + " keeps being replaced by another process";
    return nullptr;
}

LockFile::~LockFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

void LockFile::remove() {
    if (fd_ < 0)
        return;
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

} // namespace linux_backend
