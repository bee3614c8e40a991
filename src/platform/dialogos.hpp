#pragma once
// Desktop dialogs and the file manager. On macOS through `osascript` and `open`,
// elsewhere through `zenity` and `xdg-open`; the prompts, default names and result
// rules are the same on both. Every program runs as a child process with an
// argument vector and is waited for; a program that cannot be run counts as a
// cancelled dialog.
#include <string>
#include <string_view>

namespace platform {

// Which desktop's programs to use. `nativo()` is the one this build runs on;
// tests may pick either explicitly.
enum class Sistema { macos, xdg };
Sistema nativo();

inline constexpr const char* TITULO = "SONDERAL";
inline constexpr const char* PROMPT_CARPETA = "Elegí una carpeta";
inline constexpr const char* PROMPT_ZIP = "Elegí el respaldo (.zip)";

// Shows `text` (cut to 900 characters) with an OK button. Failures are ignored.
void alert(const std::string& text, const std::string& title = TITULO, Sistema s = nativo());
// The chosen folder without trailing "/"; "" when cancelled.
std::string choose_folder(const std::string& prompt = PROMPT_CARPETA, Sistema s = nativo());
// The path to save to; "" when cancelled.
std::string choose_save(const std::string& prompt, const std::string& default_name, Sistema s = nativo());
// A ZIP file to read; "" when cancelled.
std::string choose_zip(Sistema s = nativo());
// Shows the file in the file manager (its folder opened, where the desktop cannot select it).
void reveal(const std::string& path, Sistema s = nativo());
// Opens a file, folder or address with the default application.
void open_path(const std::string& path, Sistema s = nativo());

// A caller's text as it goes between AppleScript quotes: double quotes become
// single quotes (the rule the prompts follow on every desktop).
std::string sin_comillas(std::string_view text);

}  // namespace platform
