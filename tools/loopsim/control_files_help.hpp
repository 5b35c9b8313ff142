/* control_files_help.hpp - what each of the module's control files means:
 * its syntax, units, mask bits and status formats, for `help control-files`
 * and `help FILE`. */
#pragma once

#include <string>
#include <string_view>

namespace loopsim {

/* All of them, or nothing when `name` names none. `name` is a file's name
 * ("loop_detect"), its path ("/proc/kelvra/loop_detect") or "control-files". */
std::string control_file_help(std::string_view name);

} // namespace loopsim
