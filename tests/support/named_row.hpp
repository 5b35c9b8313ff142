/* named_row.hpp - a table row with a `name` prints as that name in
 * GoogleTest's failure messages ("GetParam() = eight_ports_tagged"):
 *
 *   namespace {
 *   using ldtest::PrintTo;
 *   struct Row { const char *name; int value; };
 *   }
 *
 * The using-declaration puts the printer where GoogleTest looks for it (the
 * row's own namespace); it is chosen over GoogleTest's byte dump because it
 * is the more constrained of the two. */
#pragma once

#include <ostream>
#include <string_view>

namespace ldtest {

template <typename Row>
requires requires(const Row &row) {
    std::string_view(row.name);
}
void PrintTo(const Row &row, std::ostream *os) {
    *os << std::string_view(row.name);
}

} // namespace ldtest
