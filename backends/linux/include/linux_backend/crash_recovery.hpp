/* crash_recovery.hpp - what a new start does about the ports a killed
 * instance left shut (its shut-port record lists them). */
#pragma once

#include "linux_backend/log.hpp"
#include "linux_backend/shut_record.hpp"

#include <string>

namespace linux_backend {

/* Brings back up the ports a dead instance's record lists as shut; one log
 * line for each. A record of another network namespace is left alone. */
void bring_back(const RecordContents &left_over, unsigned long long netns,
                const std::string &record_path, const LogSink &log);

/* Inode of this process's network namespace, 0 if unknown. */
unsigned long long current_netns();

} // namespace linux_backend
