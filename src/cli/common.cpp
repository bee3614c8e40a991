/*
 * Output and argument helpers shared by the subcommands. print_line writes one compact JSON record
 * per line on stdout. with_path builds a record that starts from the file path. take_options
 * removes long options from the argument list, so a command can then check how many positional
 * arguments are left.
 */
#include <algorithm>
#include <cstdio>

#include "cli/cli.hpp"

namespace cli {

void print_line(const Json& j) {
    std::string s = jsonu::dump(j);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
}

Json with_path(const std::string& path, const Json& rec) {
    Json out = {{"path", path}};
    // Keys of `rec` overwrite keys already in the output, so a record that carries its own "path"
    // replaces the argument.
    for (auto it = rec.begin(); it != rec.end(); ++it) out[it.key()] = it.value();
    return out;
}

std::map<std::string, std::string> take_options(Args& args, const std::vector<std::string>& known,
                                                const std::vector<std::string>& flags) {
    std::map<std::string, std::string> opts;
    Args rest;
    for (size_t i = 0; i < args.size(); ++i) {
        // Only arguments starting with "--" count as options; everything else, including a lone
        // "-", stays positional and keeps its order.
        if (args[i].rfind("--", 0) != 0) {
            rest.push_back(args[i]);
            continue;
        }
        std::string name = args[i].substr(2);
        // Flags are checked before known names, so a name listed in both takes no value.
        if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
            opts[name] = "1";
            continue;
        }
        if (std::find(known.begin(), known.end(), name) == known.end())
            throw UsageError("opción desconocida: " + args[i]);
        if (i + 1 >= args.size()) throw UsageError("falta el valor de " + args[i]);
        // The value is the next argument whatever it looks like, so "--sub --modo" sets sub to
        // "--modo". A repeated option keeps its last value.
        opts[name] = args[++i];
    }
    // Only the positionals remain, and the caller counts them.
    args = rest;
    return opts;
}

}  // namespace cli
