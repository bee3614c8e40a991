#pragma once
// Child processes: always an argument vector, never a shell line.
#include <optional>
#include <string>
#include <vector>

namespace proc {

struct Result {
    bool started = false;  // false when the program could not be run at all
    int status = -1;       // exit status; 128+signal when killed by a signal
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs `argv` (argv[0] looked up on PATH), feeds `input` to its standard input,
// captures both outputs and waits for it. `timeout_s` > 0 kills it when exceeded.
Result run(const std::vector<std::string>& argv, const std::string& input = "", double timeout_s = 0);

// Full path of an executable found on PATH, asked afresh each call.
std::optional<std::string> which(const std::string& name);

}  // namespace proc
