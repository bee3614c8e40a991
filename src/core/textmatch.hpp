#pragma once
// Text toolbox for the content check: normalising what a transcription never
// reproduces (bracketed directions, punctuation, accents, case), similarity,
// word error rate, word-by-word difference and a language guess.
// All functions are pure and thread-safe.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace textmatch {

// Longest word list compared in order; longer texts are compared as bags of words.
inline constexpr size_t LARGO_MAXIMO = 400;

// NFD with every non-spacing mark (Mn) removed; the rest stays decomposed.
std::string strip_accents(std::string_view text);

// Brackets, dashes, accents, case and punctuation out; single spaces between words.
std::string normalize(std::string_view text);

// The normalised text split at its spaces (empty for a text without words).
std::vector<std::string> words(std::string_view text);

// 0..1: words in order (letters too for up to three words), bags beyond 400 words.
double similarity(std::string_view a, std::string_view b);

// Word error rate of `hypothesis` against `reference`; may exceed 1.
double wer(std::string_view reference, std::string_view hypothesis);

// One entry of the word difference: op is "eq", "falta", "sobra" or "cambia";
// `by` (the words heard instead) only for "cambia".
struct DiffEntry {
    std::string op;
    std::string text;
    std::optional<std::string> by;
    bool operator==(const DiffEntry&) const = default;
};
std::vector<DiffEntry> diff(std::string_view reference, std::string_view hypothesis);
Json to_json(const std::vector<DiffEntry>& entries);

// "es", "en", "pt" or "?" from the function words of the texts taken together.
std::string guess_lang(std::string_view text);
std::string guess_lang(const std::vector<std::string>& texts);

}  // namespace textmatch
