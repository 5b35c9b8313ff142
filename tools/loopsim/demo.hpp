/* demo.hpp - the built-in demo that `loopsim` runs without arguments. */
#pragma once

#include <string_view>

namespace loopsim {

/* The demo as a script; `loopsim --print-demo` prints it. */
std::string_view demo_script();

} // namespace loopsim
