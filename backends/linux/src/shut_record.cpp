/* shut_record.cpp - the shut-port record file, its text and its lock. */
#include "linux_backend/shut_record.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace linux_backend {
namespace {

// Remembers in a small text file which ports are shut, so that a later start can read them back.
// Opening checks the directory and any file there, takes the lock, and only then opens the file
// and parses it into left_over_. From begin on, current_ is the truth: each change is made there
// first and the whole file is then rewritten from it. finish deletes the file when no port is left
// in it and gives up the lock last.
constexpr std::string_view kHeader = "# loopdetectd shut ports: a new start brings these back up";
constexpr std::size_t kMaxRecordSize = 64 * 1024; /* far beyond eight ports */

// The pieces are views into line, so they live no longer than the text behind it. A run of blanks
// separates once: "shut  eth0 admin" gives three words, a blank line none.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            j++;
        // With trailing blanks i is already at the end here, and no empty word may be stored.
        if (j > i)
            out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// The whole text must be the number: "12x" stops at the x and fails, and so do an empty text and a
// value too large for T. After a failure out may still have been changed, as "12x" leaves 12 in
// it.
template <typename T> bool number(std::string_view text, T &out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Reads errno, so it has to be called before any close or lock removal that could overwrite it.
std::string errtext(const char *what, const std::string &path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

/* "shut NAME admin|mii N [netns N pid P]" after the first word. */
bool parse_shut(const std::vector<std::string_view> &w, ShutPort &port) {
    // Index of the first word after the port kind: 3 for admin, 4 for mii, which has the PHY
    // number in between.
    std::size_t at = 3;
    if (w.size() >= 3 && w[2] == "admin") {
        port = {std::string(w[1]), PortKind::Admin, 0};
    } else if (w.size() >= 4 && w[2] == "mii") {
        u16 phy = 0;
        // A PHY address on the MII bus has five bits, hence 0 to 31.
        if (!number(w[3], phy) || phy > 31)
            return false;
        port = {std::string(w[1]), PortKind::Mii, phy};
        at = 4;
    } else {
        return false;
    }
    if (at == w.size())
        return true;
    port.kept = true;
    // The size is tested first, which keeps the four indexes in range. "shut eth0 mii 4 netns 7
    // pid 9" has 8 words and at is 4, so 4 + 4 fits; a fifth extra word fails the line.
    return w.size() == at + 4 && w[at] == "netns" && number(w[at + 1], port.netns) &&
           w[at + 2] == "pid" && number(w[at + 3], port.pid);
}

} // namespace

// Must stay in step with parse_record, which reads these same lines back. The problems of a parsed
// record are not written out again.
std::string format_record(const RecordContents &c) {
    std::string out(kHeader);
    out += "\npid " + std::to_string(c.pid) + "\nnetns " + std::to_string(c.netns) + "\n";
    for (const ShutPort &p : c.ports) {
        out += "shut " + p.name;
        out +=
            p.kind == PortKind::Mii ? " mii " + std::to_string(p.mii_phy) : std::string(" admin");
        if (!p.own())
            out += " netns " + std::to_string(p.netns) + " pid " + std::to_string(p.pid);
        out += "\n";
    }
    return out;
}

// One bad line does not spoil the rest: it goes to problems with its number and the parse goes on.
// Blank and comment lines are counted too, so the number matches what an editor shows.
RecordContents parse_record(std::string_view text) {
    RecordContents c;
    std::size_t lineno = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // The last line may lack its newline; the rest is then emptied, which ends the loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        lineno++;
        const auto w = words(line);
        if (w.empty() || w[0].starts_with('#'))
            continue;
        // Stays false for an unknown first word or a wrong word count, so such lines are reported
        // as well.
        bool ok = false;
        if (w[0] == "pid" && w.size() == 2) {
            ok = number(w[1], c.pid);
        } else if (w[0] == "netns" && w.size() == 2) {
            ok = number(w[1], c.netns);
        } else if (w[0] == "shut") {
            ShutPort port;
            ok = parse_shut(w, port);
            if (ok)
                c.ports.push_back(std::move(port));
        }
        if (!ok)
            c.problems.push_back("line " + std::to_string(lineno) +
                                 " not understood: " + std::string(line));
    }
    return c;
}

std::unique_ptr<ShutRecord> ShutRecord::open(const std::string &given, std::string &error) {
    std::string dir;
    if (std::string why = check_private_dir(dir_of(given), &dir); !why.empty()) {
        error = "the shut-port record " + given + " cannot be kept there: " + why;
        return nullptr;
    }
    /* Opened in the directory that was checked, whatever links led there. */
    const std::size_t slash = given.find_last_of('/');
    const std::string name = slash == std::string::npos ? given : given.substr(slash + 1);
    // A path ending in a slash gives an empty name here.
    if (name.empty() || name == "." || name == "..") {
        error = "the shut-port record " + given + " names no file";
        return nullptr;
    }
    const std::string path = (dir == "/" ? "" : dir) + "/" + name;
    /* A record there already is looked at before anything is made beside it. */
    struct stat pre {};
    // lstat looks at a link itself, not its target. When it fails, as for a first start with no
    // record yet, the open below decides.
    if (::lstat(path.c_str(), &pre) == 0) {
        if (std::string why = check_private_file(pre, path); !why.empty()) {
            error = "the shut-port record is not private to root: " + why;
            return nullptr;
        }
    }
    long holder = 0;
    std::unique_ptr<LockFile> lock = LockFile::take(path + ".lock", holder, error);
    if (!lock) {
        // No lock and no error text means that another process has it; holder is 0 when its pid is
        // not known.
        if (error.empty())
            error = "another loopdetectd" +
                    (holder ? " (pid " + std::to_string(holder) + ")" : std::string()) +
                    " holds the shut-port record " + path + " (give this one --state-file)";
        return nullptr;
    }
    // No O_TRUNC: the ports an earlier run left must still be readable below.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        error = errtext("cannot open the shut-port record", path);
        lock->remove();
        return nullptr;
    }
    struct stat st {};
    // Checked again on the descriptor, since the file opened may not be the one lstat saw, or may
    // have just been created.
    if (::fstat(fd, &st) != 0) {
        error = errtext("cannot read the shut-port record", path);
        ::close(fd);
        lock->remove();
        return nullptr;
    }
    if (std::string why = check_private_file(st, path); !why.empty()) {
        error = "the shut-port record is not private to root: " + why;
        ::close(fd);
        lock->remove();
        return nullptr;
    }
    if (st.st_mode & 077)
        ::fchmod(fd, 0600); /* left by an older instance: no one else reads it now */
    std::string text;
    char buf[4096];
    ssize_t n;
    // The text length doubles as the file offset, so a short read is simply continued. The limit
    // is tested before each read, and the last block may run past it.
    while (text.size() < kMaxRecordSize && (n = ::pread(fd, buf, sizeof(buf), text.size())) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    auto r = std::make_unique<ShutRecord>(Opened{}, path, fd, std::move(lock));
    r->left_over_ = parse_record(text);
    return r;
}

// Closes without deleting: a run that ends without finish leaves its record for the next start.
ShutRecord::~ShutRecord() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string ShutRecord::write_out() {
    if (fd_ < 0)
        return "the shut-port record " + path_ + " is closed";
    const std::string text = format_record(current_);
    // The new text goes over the old one and the file is cut afterwards. Without the cut a shorter
    // record would keep the tail of the longer one before it, and that tail would be parsed as
    // lines.
    if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::ftruncate(fd_, static_cast<off_t>(text.size())) < 0 || ::fdatasync(fd_) < 0)
        return errtext("cannot write the shut-port record", path_);
    return {};
}

// Entries that are not our own are skipped, as one may carry the same name in another network
// namespace.
std::vector<ShutPort>::iterator ShutRecord::own_entry(std::string_view name) {
    return std::find_if(current_.ports.begin(), current_.ports.end(),
                        [&](const ShutPort &p) { return p.own() && p.name == name; });
}

bool ShutRecord::holds(std::string_view name) const {
    return std::any_of(current_.ports.begin(), current_.ports.end(),
                       [&](const ShutPort &p) { return p.own() && p.name == name; });
}

// Until this call the file still holds the earlier run's text; kept is what should survive from
// it. begun_ is set even if the write fails, so finish then goes by current_.
std::string ShutRecord::begin(long pid, unsigned long long netns, std::vector<ShutPort> kept) {
    current_ = RecordContents{pid, netns, std::move(kept), {}};
    begun_ = true;
    return write_out();
}

std::string ShutRecord::add(const ShutPort &port) {
    ShutPort entry = port;
    // Cleared so that the entry is written without a namespace and pid, whatever the caller's copy
    // held.
    entry.kept = false;
    entry.netns = 0;
    entry.pid = 0;
    if (const auto it = own_entry(port.name); it != current_.ports.end())
        *it = entry;
    else
        current_.ports.push_back(entry);
    return write_out();
}

std::string ShutRecord::remove(std::string_view name) {
    const auto it = own_entry(name);
    // A name not in the record is no error and costs no disk write.
    if (it == current_.ports.end())
        return {};
    current_.ports.erase(it);
    return write_out();
}

std::string ShutRecord::rename(std::string_view from, std::string_view to) {
    const auto it = own_entry(from);
    if (it == current_.ports.end())
        return {};
    it->name = std::string(to);
    return write_out();
}

void ShutRecord::finish() {
    // Before begin, the leftovers decide: a start given up early must not delete ports still
    // waiting to be brought up.
    const bool nothing_left = begun_ ? current_.ports.empty() : left_over_.ports.empty();
    if (nothing_left && fd_ >= 0)
        ::unlink(path_.c_str());
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Last, after the unlink: once the lock is free another instance may create its own record at
    // this path.
    if (lock_)
        lock_->remove();
}

} // namespace linux_backend
