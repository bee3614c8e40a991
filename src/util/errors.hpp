#pragma once
// Names of failures for the records and answers that report them.
#include <exception>
#include <string>

namespace errs {
// Short type name of the exception ("runtime_error", "parse_error", ...).
std::string kind_name(const std::exception& e);
// "<kind>: <message>" of whatever `ep` holds.
std::string describe(std::exception_ptr ep);
}  // namespace errs
