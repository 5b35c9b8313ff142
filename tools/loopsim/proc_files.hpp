/* proc_files.hpp - the module's control files loopsim reads itself, as paths
 * in the host kernel's proc registry (without "/proc/"). */
#pragma once

#include <string_view>

namespace loopsim {

constexpr std::string_view kProcPrefix = "/proc/";
constexpr std::string_view kStatusFile = "kelvra/loop_detect_status"; /* shut ports */
constexpr std::string_view kTypesFile = "kelvra/loop_detect_status2"; /* loop types */

} // namespace loopsim
