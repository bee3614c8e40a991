#pragma once
// PCRE2 (UTF-8, Unicode classes) behind a small value type.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rx {

struct Match {
    size_t start = 0, end = 0;                 // byte offsets of the whole match
    std::vector<std::optional<std::string>> groups;  // group 0 is the whole match
};

class Regex {
public:
    enum Flags : unsigned { NONE = 0, ICASE = 1, MULTILINE = 2, DOTALL = 4 };
    // Compile; nullopt when the pattern is invalid.
    static std::optional<Regex> compile(std::string_view pattern, unsigned flags = NONE);
    // Compile or throw std::invalid_argument (for patterns written in the code).
    explicit Regex(std::string_view pattern, unsigned flags = NONE);

    bool search(std::string_view subject, Match* m = nullptr, size_t from = 0) const;
    bool full_match(std::string_view subject) const;
    std::vector<Match> find_all(std::string_view subject) const;
    // Replace every match; the replacement may use \1, \g<1>, \g<name>.
    // nullopt when the replacement refers to a group that does not exist.
    std::optional<std::string> replace_all(std::string_view subject, std::string_view repl) const;

private:
    Regex() = default;
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

}  // namespace rx
