/* shut_record.cpp - the shut-port record file, its text and its lock. */
#include "linux_backend/shut_record.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace linux_backend {
namespace {

// Starts with # so that parse_record() skips it as a comment.
constexpr std::string_view kHeader = "# loopdetectd shut ports: a new start brings these back up";
// Tested before each read of up to 4096 bytes, so the text may pass the limit by less than one
// buffer.
constexpr std::size_t kMaxRecordSize = 64 * 1024; /* far beyond eight ports */

// Splits at runs of spaces and tabs and returns no empty words. The results point into line, so
// its text must outlive them.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            j++;
        if (j > i)
            out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// True only if the whole text is a number that fits T: "12x", an empty text and, for unsigned
// types, "-1" all fail.
template <typename T> bool number(std::string_view text, T &out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Reads errno, so it must be called before anything else can change it.
std::string errtext(const char *what, const std::string &path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

} // namespace

// Writes what parse_record() reads back, one entry per line, such as "shut eth1 admin" or "shut
// eth1 mii 3". The problems list is not written.
std::string format_record(const RecordContents &c) {
    std::string out(kHeader);
    out += "\npid " + std::to_string(c.pid) + "\nnetns " + std::to_string(c.netns) + "\n";
    for (const ShutPort &p : c.ports) {
        out += "shut " + p.name;
        out +=
            p.kind == PortKind::Mii ? " mii " + std::to_string(p.mii_phy) : std::string(" admin");
        out += "\n";
    }
    return out;
}

// Reads what it can and puts each line it does not understand into problems, so one damaged line
// does not hide the other ports. An empty text gives an empty record.
RecordContents parse_record(std::string_view text) {
    RecordContents c;
    std::size_t lineno = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // Blank lines and comments count too, so the number in a problem matches the file.
        lineno++;
        const auto w = words(line);
        if (w.empty() || w[0].starts_with('#'))
            continue;
        bool ok = false;
        if (w[0] == "pid" && w.size() == 2) {
            ok = number(w[1], c.pid);
        } else if (w[0] == "netns" && w.size() == 2) {
            ok = number(w[1], c.netns);
        } else if (w[0] == "shut" && w.size() == 3 && w[2] == "admin") {
            c.ports.push_back({std::string(w[1]), PortKind::Admin, 0});
            ok = true;
        } else if (w[0] == "shut" && w.size() == 4 && w[2] == "mii") {
            u16 phy = 0;
            // PHY addresses have five bits; a larger one is reported, not cut down to some other
            // PHY.
            ok = number(w[3], phy) && phy <= 31;
            if (ok)
                c.ports.push_back({std::string(w[1]), PortKind::Mii, phy});
        }
        if (!ok)
            c.problems.push_back("line " + std::to_string(lineno) +
                                 " not understood: " + std::string(line));
    }
    return c;
}

// Opens and locks the record and parses what an earlier run left into left_over_. The lock lasts
// as long as the descriptor and keeps two instances from using one record.
std::unique_ptr<ShutRecord> ShutRecord::open(const std::string &path, std::string &error) {
    /* The lock must be on the file the path names now: an instance that
     * stops removes its file, and one we opened just before would be gone. */
    for (int attempt = 0; attempt < 3; attempt++) {
        // Opened without truncation because the old content is still needed. A symbolic link as
        // the last part of the path is refused.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            error = errtext("cannot open the shut-port record", path);
            return nullptr;
        }
        // Read before locking so that, if another instance holds the lock, its pid can be named in
        // the error.
        std::string text;
        char buf[4096];
        ssize_t n;
        while (text.size() < kMaxRecordSize && (n = ::pread(fd, buf, sizeof(buf), text.size())) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) {
                const RecordContents held = parse_record(text);
                error = "another loopdetectd" +
                        (held.pid ? " (pid " + std::to_string(held.pid) + ")" : std::string()) +
                        " holds the shut-port record " + path + " (give this one --state-file)";
            } else {
                // close() may have changed errno, which errtext() reads.
                errno = err;
                error = errtext("cannot lock the shut-port record", path);
            }
            return nullptr;
        }
        struct stat held {
        }, named{};
        // Compares the locked file with the one the path names now. If they differ or the path is
        // gone, the lock is worthless and the next attempt opens the new file.
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            /* Read again under the lock: the text before it may have been mid-write. */
            text.clear();
            while (text.size() < kMaxRecordSize &&
                   (n = ::pread(fd, buf, sizeof(buf), text.size())) > 0)
                text.append(buf, static_cast<std::size_t>(n));
            auto r = std::make_unique<ShutRecord>(Opened{}, path, fd);
            r->left_over_ = parse_record(text);
            return r;
        }
        ::close(fd);
    }
    error = "the shut-port record " + path + " keeps being replaced by another process";
    return nullptr;
}

// Closing also drops the lock. The file stays, so ports still listed can be brought back by the
// next start; discard() is the way to remove it.
ShutRecord::~ShutRecord() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Overwrites from the start and cuts the old tail afterwards, so the file is never emptied first.
// The sync makes the entry last through a power loss before the caller goes on to shut the port.
std::string ShutRecord::write_out() {
    const std::string text = format_record(current_);
    if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::ftruncate(fd_, static_cast<off_t>(text.size())) < 0 || ::fdatasync(fd_) < 0)
        return errtext("cannot write the shut-port record", path_);
    return {};
}

// Replaces the old list on disk. The earlier entries then live only in left_over_, so they should
// be dealt with before this call.
std::string ShutRecord::begin(long pid, unsigned long long netns) {
    current_ = RecordContents{pid, netns, {}, {}};
    return write_out();
}

// Keeps one entry per name: a port added again replaces its old entry, also when the kind differs.
std::string ShutRecord::add(const ShutPort &port) {
    auto &ports = current_.ports;
    const auto it = std::find_if(ports.begin(), ports.end(),
                                 [&](const ShutPort &p) { return p.name == port.name; });
    if (it != ports.end())
        *it = port;
    else
        ports.push_back(port);
    return write_out();
}

std::string ShutRecord::remove(std::string_view name) {
    auto &ports = current_.ports;
    const auto it =
        std::find_if(ports.begin(), ports.end(), [&](const ShutPort &p) { return p.name == name; });
    // An unknown name is no error and does not touch the file.
    if (it == ports.end())
        return {};
    ports.erase(it);
    return write_out();
}

// The name is removed while the lock is still held. A process that had opened the old file gets
// the lock afterwards, finds that the path no longer matches and tries again. fd_ becomes -1 so
// the destructor does not close it twice; the record cannot be written after this.
void ShutRecord::discard() {
    current_.ports.clear();
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

} // namespace linux_backend
