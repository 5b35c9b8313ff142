/* printk.hpp - the host kernel's log, host side.
 *
 * printk formats with vsnprintf and appends to one text. Lines are split at
 * '\n'; a message without one stays pending and is continued by the next. */
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace host_kernel {

std::string printk_text();
/* The complete lines, without their '\n', then a pending partial line if any. */
std::vector<std::string> printk_lines();
/* Whether the log's last line (the pending partial one, else the last
 * complete one without its '\n') starts with `prefix`: false for an empty
 * log. Looks at the text in place, without a copy of it. */
bool printk_last_line_starts_with(std::string_view prefix);
void clear_printk();

/* Called with every completed line (without '\n'), under the log's lock: the
 * sink must not printk itself. Null removes it. */
void set_printk_sink(std::function<void(std::string_view line)> sink);

/* At most `bytes` of completed lines are kept, the oldest whole lines dropped
 * first, as a kernel's log ring does (a pending partial line is always kept).
 * Without a call nothing is dropped. A long-running embedding that reads the
 * lines through the sink keeps little or nothing. */
void set_printk_retention(std::size_t bytes);

} // namespace host_kernel
