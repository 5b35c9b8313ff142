/* output.cpp - timeline stamps and the two output streams. */
#include "output.hpp"

#include <cstdio>

namespace loopsim {

std::string without_newline(std::string s) {
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

std::string Output::stamp(Tick when) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "[%4llu.%02llus]",
                  static_cast<unsigned long long>(when / kTicksPerSecond),
                  static_cast<unsigned long long>(when % kTicksPerSecond));
    return buf;
}

void Output::event(Tick when, std::string_view text) {
    if (quiet_)
        return;
    const std::string s = stamp(when);
    std::fprintf(out_, "%s %.*s\n", s.c_str(), static_cast<int>(text.size()), text.data());
}

void Output::narrate(std::string_view text) {
    if (quiet_)
        return;
    std::fprintf(out_, "== %.*s\n", static_cast<int>(text.size()), text.data());
}

void Output::text(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out_);
}

void Output::error(std::string_view text) {
    std::fflush(out_);
    std::fprintf(err_, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(err_);
}

void Output::flush() {
    std::fflush(out_);
}

} // namespace loopsim
