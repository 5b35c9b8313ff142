/* shut_record.hpp - the record of ports the daemon has shut, kept under /run
 * so that a port is never left down by the daemon's death: each shutdown is
 * written before the port goes down, each reopening removed after it is up,
 * and a new start brings back whatever a killed instance left in it.
 *
 * The file is held with an exclusive flock while its instance runs: a second
 * instance on the same record is refused, and a record nobody holds is one a
 * dead instance left. Its text:
 *
 *   # loopdetectd shut ports: a new start brings these back up
 *   pid 4711
 *   netns 4026532281
 *   shut gw3 admin
 *   shut eth1 mii 1
 *
 * "admin": a port without MII access, shut by setting it down; "mii N": a
 * port whose PHY at address N was powered down through its control register.
 */
#pragma once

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
    /* Creates the record or takes over one no running instance holds. Null,
     * with `error` set, when another instance holds it or it cannot be made. */
    static std::unique_ptr<ShutRecord> open(const std::string &path, std::string &error);
    ~ShutRecord();
    ShutRecord(const ShutRecord &) = delete;
    ShutRecord &operator=(const ShutRecord &) = delete;

    const std::string &path() const { return path_; }
    /* What a previous instance left behind (no ports when it stopped cleanly). */
    const RecordContents &left_over() const { return left_over_; }

    /* Start this instance's own record: its pid and network namespace, no
     * ports. Each call below rewrites the file; the result is empty or says
     * why the file could not be written (the record in memory is kept). */
    std::string begin(long pid, unsigned long long netns);
    std::string add(const ShutPort &port);
    std::string remove(std::string_view name);
    const std::vector<ShutPort> &ports() const { return current_.ports; }

    /* A clean stop: every port is up again, the file goes. */
    void discard();

  private:
    struct Opened {}; /* only open() makes one */

  public:
    ShutRecord(Opened, std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  private:
    std::string write_out();

    std::string path_;
    int fd_ = -1;
    RecordContents left_over_;
    RecordContents current_;
};

} // namespace linux_backend
