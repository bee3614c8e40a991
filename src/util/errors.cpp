/*
 * Turns an exception into short text for records: its demangled type name without namespaces, then
 * its message; anything not a std::exception gets fixed text.
 */
#include "util/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace errs {

std::string kind_name(const std::exception& e) {
    int status = 0;
    char* d = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string n = (status == 0 && d) ? d : typeid(e).name();
    std::free(d);
    // Keeps only what follows the last "::", so "std::runtime_error" gives "runtime_error".
    size_t c = n.rfind("::");
    return c == std::string::npos ? n : n.substr(c + 2);
}

std::string describe(std::exception_ptr ep) {
    try {
        if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return kind_name(e) + ": " + e.what();
    } catch (...) {
    }
    return "error: falla desconocida";
}

}  // namespace errs
