/* system.cpp - privileges, namespaces, the control directory, detaching. */
#include "system.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace loopdetectd {
namespace {

// Does the start-up work between the daemon and the system: checking capabilities, entering a
// network namespace, readying the control directory and going to the background. The first three
// return an empty string or an error line, while detach_from_terminal() ends the process on
// failure. It and ready() work as a pair through this descriptor, the write end of a pipe whose
// read end the waiting parent holds. The value -1 means that no parent is waiting, either because
// the process never detached or because ready() has already run.
int g_ready_fd = -1;

// Looks at the effective set, the one the kernel checks, of the calling thread (pid 0). Version 3
// spreads the bits over 32-bit words: capability 13 is bit 13 of word 0, and 38 would be bit 6 of
// word 1. A failed query counts as not having it.
bool has_capability(int cap) {
    __user_cap_header_struct header{};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

/* Mount points in /proc/self/mountinfo escape blanks and '\\' as \ooo. */
std::string unescape(const std::string &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++) {
        // For \040 the three digits are read as octal, giving 32, a blank. The index skips them,
        // and the loop's own step passes the backslash. With fewer than three characters left, the
        // backslash is copied as it is.
        if (s[i] == '\\' && s.size() - i > 3) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

/* File system type of the topmost mount at exactly `dir`, or empty. A line:
 * id parent major:minor root mount-point options [optional...] - type source ... */
std::string mount_type_at(const std::string &dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, found;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point, word;
        // The comparison is exact, so dir must be spelled as the kernel lists it: absolute and
        // without a trailing slash.
        if (!(fields >> id >> parent >> devno >> root >> point) || unescape(point) != dir)
            continue;
        // The number of optional fields varies, so words are skipped up to the lone "-"; the type
        // is the word after it.
        while (fields >> word && word != "-") {
        }
        if (fields >> word)
            found = word; /* later lines are mounted on top of earlier ones */
    }
    return found;
}

} // namespace

// Gathers everything that is missing before answering, so one message names all of it.
std::string check_privileges(bool joins_netns) {
    std::string missing;
    if (!has_capability(CAP_NET_RAW))
        missing += " CAP_NET_RAW";
    if (!has_capability(CAP_NET_ADMIN))
        missing += " CAP_NET_ADMIN";
    if (joins_netns && !has_capability(CAP_SYS_ADMIN))
        missing += " CAP_SYS_ADMIN";
    if (missing.empty())
        return {};
    return "missing privileges: needs" + missing +
           " (packet sockets, setting ports down and up; run as root)";
}

std::string join_netns(const std::string &name) {
    const std::string path = "/run/netns/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "--netns " + name + ": cannot open " + path + ": " + std::strerror(errno);
    // setns() moves the calling thread only; threads started later inherit the namespace and
    // sockets opened earlier stay in the old one, so this belongs before both. CLONE_NEWNET makes
    // it fail if the file is another kind of namespace.
    const int r = ::setns(fd, CLONE_NEWNET);
    const int err = errno;
    ::close(fd);
    if (r != 0)
        return "--netns " + name + ": cannot join it: " + std::strerror(err);
    return {};
}

std::string prepare_control_dir(const std::string &dir, bool &created,
                                const linux_backend::LogSink &log) {
    created = false;
    struct stat st {};
    struct statfs fs {};
    const bool ours = mount_type_at(dir) == "fuse.loopdetect";
    /* Attributes may be cached; asking for the file system's figures always
     * reaches the server, and a dead one answers ENOTCONN. */
    const bool dead = (::lstat(dir.c_str(), &st) != 0 && errno == ENOTCONN) ||
                      (ours && ::statfs(dir.c_str(), &fs) != 0 && errno == ENOTCONN);
    // ENOTCONN from lstat counts whatever type is mounted, from statfs only on our own type.
    // MNT_DETACH lifts the mount even while some process still has a file open in it.
    if (dead) {
        /* The FUSE server behind this mount is gone: an instance was killed. */
        if (::umount2(dir.c_str(), MNT_DETACH) != 0)
            return "control dir " + dir +
                   " holds the dead mount of a killed instance and it "
                   "cannot be lifted: " +
                   std::strerror(errno);
        if (log)
            log(linux_backend::LogLevel::Notice,
                "lifted the dead control-file mount at " + dir + " left by a killed instance");
    } else if (ours) {
        return "control dir " + dir + " already carries the control files of a running loopdetectd";
    }
    // Asked again because lifting a dead mount uncovers the directory beneath. lstat does not
    // follow links, so a symbolic link is refused below as not a directory.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return "control dir " + dir + ": " + std::strerror(errno);
        // Makes the last path component only; the parent must exist.
        if (::mkdir(dir.c_str(), 0755) != 0)
            return "cannot create control dir " + dir + ": " + std::strerror(errno);
        created = true;
        return {};
    }
    if (!S_ISDIR(st.st_mode))
        return "control dir " + dir + " is not a directory";
    return {};
}

// Call it before starting threads, as only the calling thread lives on in the child. The fork also
// lets setsid() succeed, which it would refuse to a process group leader.
void detach_from_terminal() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("loopdetectd: pipe");
        std::exit(1);
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("loopdetectd: fork");
        std::exit(1);
    }
    // The parent must close its copy of the write end first, or read() would never report end of
    // file when the child dies early.
    if (pid > 0) {
        ::close(fds[1]);
        char c;
        ssize_t n;
        do
            n = ::read(fds[0], &c, 1);
        while (n < 0 && errno == EINTR);
        if (n == 1) {
            std::printf("loopdetectd: running in the background, pid %ld\n",
                        static_cast<long>(pid));
            std::exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that exits with 3 makes the parent exit with 3; one killed by a signal gives 1.
        std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    ::close(fds[0]);
    ::setsid();
    g_ready_fd = fds[1];
}

void ready() {
    if (g_ready_fd < 0)
        return;
    // The terminal is let go before the byte is sent, so the daemon no longer holds it when the
    // parent returns to the shell. If /dev/null cannot be opened, the parent is still told.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    // The value does not matter; the parent only checks that one byte arrived.
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_ready_fd, &c, 1);
    ::close(g_ready_fd);
    g_ready_fd = -1;
}

} // namespace loopdetectd
