/* shut_record.hpp - the record of ports the daemon has shut, kept under /run
 * so that a port is never left down by the daemon's death: each shutdown is
 * written before the port goes down, each reopening removed once it is up,
 * and a new start brings back whatever a killed instance left in it.
 *
 * Only root can change it: the record and its directory must not be
 * writable by anyone else (private_files.hpp), and the record is created
 * 0600. While an instance runs it holds an exclusive lock on RECORD.lock, a
 * root-only file beside it, so a reader of the record can neither take the
 * lock nor hold it up. Its text:
 *
 *   # loopdetectd shut ports: a new start brings these back up
 *   pid 4711
 *   netns 4026532281
 *   shut gw3 admin
 *   shut eth1 mii 1
 *   shut lan3 admin netns 4026532100 pid 4000
 *
 * "admin": a port without MII access, shut by setting it down; "mii N": a
 * port whose PHY at address N was powered down through its control register.
 * A line that names its own namespace and pid is one an earlier instance
 * left and this one did not handle (another namespace's port, an interface
 * that is not one of this instance's ports): it is kept for whoever can. */
#pragma once

#include "linux_backend/private_files.hpp"

#include "platform.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace linux_backend {

enum class PortKind { Admin, Mii };

struct ShutPort {
    std::string name;
    PortKind kind = PortKind::Admin;
    u16 mii_phy = 0;
    /* An entry kept from an earlier instance, and where it came from (0:
     * unknown); an entry that is not kept is this record's own. */
    bool kept = false;
    unsigned long long netns = 0;
    long pid = 0;
    bool own() const { return !kept; }
    bool operator==(const ShutPort &) const = default;
};

struct RecordContents {
    long pid = 0;
    unsigned long long netns = 0; /* inode of the network namespace; 0 unknown */
    std::vector<ShutPort> ports;
    std::vector<std::string> problems; /* one line per line that could not be read */
};

std::string format_record(const RecordContents &contents);
RecordContents parse_record(std::string_view text);

class ShutRecord {
  public:
    /* Takes the lock and opens (or creates) the record. Null, with `error`
     * set, when another instance holds it, or it or its directory is not
     * private to root, or it cannot be made. */
    static std::unique_ptr<ShutRecord> open(const std::string &path, std::string &error);
    ~ShutRecord();
    ShutRecord(const ShutRecord &) = delete;
    ShutRecord &operator=(const ShutRecord &) = delete;

    const std::string &path() const { return path_; }
    /* What a previous instance left behind (no ports when it stopped cleanly). */
    const RecordContents &left_over() const { return left_over_; }

    /* Start this instance's own record: its pid and network namespace, and
     * the entries of earlier instances it keeps (each with its origin set).
     * Each call below rewrites the file; the result is empty or says why the
     * file could not be written (the record in memory is kept). add, remove
     * and rename touch this instance's own entries only. */
    std::string begin(long pid, unsigned long long netns, std::vector<ShutPort> kept = {});
    std::string add(const ShutPort &port);
    std::string remove(std::string_view name);
    std::string rename(std::string_view from, std::string_view to);
    bool holds(std::string_view name) const;
    const std::vector<ShutPort> &ports() const { return current_.ports; }

    /* A stop: with no entry left (or, before begin(), nothing left over)
     * the record and its lock go; otherwise the record stays for the next
     * start. */
    void finish();

  private:
    struct Opened {}; /* only open() makes one */

  public:
    ShutRecord(Opened, std::string path, int fd, std::unique_ptr<LockFile> lock)
        : path_(std::move(path)), fd_(fd), lock_(std::move(lock)) {}

  private:
    std::string write_out();
    std::vector<ShutPort>::iterator own_entry(std::string_view name);

    std::string path_;
    int fd_ = -1;
    bool begun_ = false;
    std::unique_ptr<LockFile> lock_;
    RecordContents left_over_;
    RecordContents current_;
};

} // namespace linux_backend
