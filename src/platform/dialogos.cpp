#include "platform/dialogos.hpp"

#include <vector>

#include "util/fs.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

namespace platform {

namespace {

const char* const ACTIVAR = "tell application \"System Events\" to activate";

// Between AppleScript quotes: the quote rule, and backslashes doubled so that a
// text ending in "\" cannot escape its closing quote and run as script.
std::string literal(std::string_view s) { return "\"" + text::replace_all(sin_comillas(s), "\\", "\\\\") + "\""; }

// The two-line form every macOS dialog uses.
std::vector<std::string> osascript(const std::string& linea) { return {"osascript", "-e", ACTIVAR, "-e", linea}; }

// A dialog's answer: standard output with blanks trimmed. A program that could
// not be run answers nothing, which reads as a cancel.
std::string respuesta(const std::vector<std::string>& argv) { return text::strip(proc::run(argv).out); }

}  // namespace

Sistema nativo() {
#ifdef __APPLE__
    return Sistema::macos;
#else
    return Sistema::xdg;
#endif
}

std::string sin_comillas(std::string_view s) { return text::replace_all(s, "\"", "'"); }

void alert(const std::string& msg, const std::string& title, Sistema s) {
    std::string cut = text::first_chars(msg, 900);
    if (s == Sistema::macos)
        proc::run(osascript("display dialog " + literal(cut) + " with title " + literal(title) + " buttons {\"OK\"}"));
    else  // plain text: zenity would otherwise read the message as markup
        proc::run({"zenity", "--info", "--no-markup", "--title=" + sin_comillas(title), "--text=" + sin_comillas(cut)});
}

std::string choose_folder(const std::string& prompt, Sistema s) {
    std::string path = s == Sistema::macos
                           ? respuesta(osascript("POSIX path of (choose folder with prompt " + literal(prompt) + ")"))
                           : respuesta({"zenity", "--file-selection", "--directory", "--title=" + sin_comillas(prompt)});
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

std::string choose_save(const std::string& prompt, const std::string& default_name, Sistema s) {
    if (s == Sistema::macos)
        return respuesta(osascript("POSIX path of (choose file name with prompt " + literal(prompt) + " default name " +
                                   literal(default_name) + ")"));
    // The chooser starts in the home folder with the default name filled in.
    return respuesta({"zenity", "--file-selection", "--save", "--confirm-overwrite",
                      "--title=" + sin_comillas(prompt),
                      "--filename=" + fsu::join(fsu::home(), sin_comillas(default_name))});
}

std::string choose_zip(Sistema s) {
    if (s == Sistema::macos)
        return respuesta(osascript("POSIX path of (choose file with prompt " + literal(PROMPT_ZIP) +
                                   " of type {\"zip\"})"));
    return respuesta({"zenity", "--file-selection", std::string("--title=") + PROMPT_ZIP, "--file-filter=ZIP | *.zip"});
}

void reveal(const std::string& path, Sistema s) {
    if (s == Sistema::macos) proc::run({"open", "-R", path});
    else proc::run({"xdg-open", fsu::dirname(path)});
}

void open_path(const std::string& path, Sistema s) {
    proc::run({s == Sistema::macos ? "open" : "xdg-open", path});
}

}  // namespace platform
