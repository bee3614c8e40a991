/*
 * Checks text matching for spoken lines: normalization into words, similarity ratios, word diffs,
 * word error rate and language guessing. Hand-picked cases pin the edge behaviour. A final test
 * computes words and normalized strings in C++ and feeds them to a Python script built on difflib.
 * It then requires similarity, wer and diff to match the script exactly, with doubles compared as
 * repr strings. A seeded generator supplies long pairs so the comparison is reproducible, and the
 * script runs under /usr/bin/python3.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/textmatch.hpp"
#include "util/json.hpp"
#include "util/numfmt.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

namespace {

using textmatch::DiffEntry;

// Bracketed asides in (), [], {} or between asterisks are removed even with mismatched closers or
// line breaks, up to 60 characters inside; an unclosed one only loses its mark. Accents are
// stripped before lower-casing and punctuation becomes spaces. The straight apostrophe,
// underscore, digits of any script and superscripts stay.
TEST(TextMatch, Normalize) {
    const std::string a60(60, 'a'), a61(61, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"  ¿?¡!...  ", ""},
        {"(ríe) ¡Hola!", "hola"},
        {"[grita] Vale *suspiro* vale {off}", "vale vale"},
        {"(se ríe] mezcla [de marcas)", "mezcla"},
        {"((doble) x", "x"},
        {"(a\nb) línea", "linea"},
        {"(" + a60 + ") fin", "fin"},
        {"(" + a61 + ") fin", a61 + " fin"},  // too long: only the marks go
        {"(sin cerrar", "sin cerrar"},
        {"a*b", "a b"},
        {"Espera… ¿qué—no–sí?", "espera que no si"},
        {"ÉCOLE Ñandú CORAÇÃO", "ecole nandu coracao"},
        {"e\u0301xito", "exito"},          // already decomposed
        {"İstanbul", "istanbul"},          // accents go before lower-casing
        {"Straße ΟΔΥΣΣΕΑΣ, ΣΑΣ. Σ ΑΣ'Α", "straße οδυσσεας σας σ ασ'α"},  // final sigma
        {"don’t stop", "don t stop"},     // typographic apostrophe separates
        {"don't stop", "don't stop"},     // the straight one is kept
        {"snake_case 3½ x² ٣", "snake_case 3½ x² ٣"},
        {"a\u00a0\t\u3000b\r\nc", "a b c"},
        {"कि", "क"},                      // a spacing mark (Mc) is no word character
        {"a\xff" "b", "a b"},              // an invalid byte is punctuation
        {"¡¡¡Nooo!!! — ¿¿Qué??", "nooo que"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(textmatch::normalize(in), want) << in;
        // words() must split exactly what normalize() returns, so joining its result with single
        // spaces reproduces each expected string.
        EXPECT_EQ(text::join(textmatch::words(in), " "), want) << in;
    }
    EXPECT_TRUE(textmatch::words("  ¿?  ").empty());
    EXPECT_EQ(textmatch::words("Hola, ¿qué tal?"), (std::vector<std::string>{"hola", "que", "tal"}));
    EXPECT_EQ(textmatch::strip_accents("Àçé ñ İ"), "Ace n I");
    // A Hangul syllable decomposes into three jamo that are not marks, so all of them survive.
    EXPECT_EQ(textmatch::strip_accents("한"), "\u1112\u1161\u11AB");  // decomposed, not a mark
}

// When both sides have at most 3 words, the score is the larger of the word ratio and a character
// ratio on the normalized strings. "Wooo!" against "Woooo" shares no word, but characters give
// 2·4/(4+5) = 8/9. "don’t stop" (3 words) against "don't stop" (2) gives 2·1/5 = 0.4 on words and
// 2·9/20 = 0.9 on characters. Longer lines use words only: 6 shared of 8+6 gives 12/14.
TEST(TextMatch, SimilarityEdgeCases) {
    struct Case {
        const char* a;
        const char* b;
        double want;
    };
    const Case cases[] = {
        {"Huh?", "huh!", 1.0},
        {"Wooo!", "Woooo", 8.0 / 9.0},
        {"Yeaaahh!", "Yeah!", 8.0 / 11.0},
        {"Ah", "Oh", 0.5},
        {"(laughs) Let's go!", "let's go", 1.0},
        {"¿Qué pasó aquí?", "que paso aqui", 1.0},
        {"Vamos a la casa de mi abuela ahora", "Vamos a casa de mi abuela", 12.0 / 14.0},
        {"don’t stop", "don't stop", 0.9},
        {"", "hola", 0.0},
        {"hola", "(ruido)", 0.0},
        {"", "", 1.0},
        {"¿?", "[respira]", 1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(textmatch::similarity(c.a, c.b), c.want) << c.a << " | " << c.b;
    // The same value spelled as 2·M/T, the form the ratio is computed in.
    EXPECT_EQ(textmatch::similarity("Wooo!", "Woooo"), 2.0 * 4 / 9);
}

// Renders a diff through to_json so whole diffs compare as one compact JSON string.
std::string show(const std::vector<DiffEntry>& d) { return textmatch::to_json(d).dump(); }

// diff walks the first text against the second. "falta" marks words only in the first, "sobra"
// words only in the second, and "cambia" a replaced run with its "by" text. Consecutive equal
// words join into one "eq" run.
TEST(TextMatch, DiffAndWer) {
    auto d = textmatch::diff("vamos a la casa de mi abuela ahora", "vamos a casa de tu abuela ya");
    EXPECT_EQ(show(d),
              R"([{"op":"eq","text":"vamos a"},{"op":"falta","text":"la"},{"op":"eq","text":"casa de"},)"
              R"({"op":"cambia","text":"mi","by":"tu"},{"op":"eq","text":"abuela"},)"
              R"({"op":"cambia","text":"ahora","by":"ya"}])");
    // With crossed words the alignment keeps one "x" as equal and reports the "y" before it as
    // extra and the one after as missing.
    EXPECT_EQ(show(textmatch::diff("x y", "y x")),
              R"([{"op":"sobra","text":"y"},{"op":"eq","text":"x"},{"op":"falta","text":"y"}])");
    EXPECT_EQ(show(textmatch::diff("", "")), "[]");
    // Punctuation goes before diffing, so the missing word is reported normalized.
    EXPECT_EQ(show(textmatch::diff("¡Hola!", "")), R"([{"op":"falta","text":"hola"}])");

    // wer divides edits by the number of reference words. An empty reference gives 0 against an
    // empty hypothesis and 1 otherwise, so there is no division by zero.
    EXPECT_EQ(textmatch::wer("", ""), 0.0);
    EXPECT_EQ(textmatch::wer("", "algo"), 1.0);
    EXPECT_EQ(textmatch::wer("uno dos", ""), 1.0);
    EXPECT_EQ(textmatch::wer("uno dos tres", "uno tres cuatro cinco"), 1.0);  // 1 deletion + 2 insertions
    // One substitution over 4 reference words gives 0.25.
    EXPECT_EQ(textmatch::wer("a b c d", "a x c d"), 0.25);
}

// Accents are stripped before words are looked up, and an array of texts is scored as one pool of
// words.
TEST(TextMatch, GuessLang) {
    const std::pair<Json, const char*> cases[] = {
        {"the cat is on the mat", "en"},
        {"el perro y la gata", "es"},
        {"o menino e a menina", "pt"},
        {"de que a", "?"},
        {"el perro y la gata the dog is", "?"},  // 3 against 2: too close
        {"Você não está aqui, é verdade", "pt"},  // accents do not matter
        {"¿Qué más? Está bien, pero no hoy", "es"},
        {"zzz yyy xxx www", "?"},
        {Json::array({"the", "cat", "is", "here"}), "en"},  // words of several texts count together
        {Json::array({"el", "", "la"}), "?"},
    };
    for (const auto& [in, want] : cases) {
        std::string got = in.is_string() ? textmatch::guess_lang(in.get<std::string>())
                                         : textmatch::guess_lang(in.get<std::vector<std::string>>());
        EXPECT_EQ(got, want) << in.dump();
    }
    // The best count must reach 4 % of the words.
    std::string text = "the";
    for (int i = 0; i < 30; ++i) text += " zz";
    EXPECT_EQ(textmatch::guess_lang(text), "?");
    text = "the the";
    for (int i = 0; i < 40; ++i) text += " zz";
    EXPECT_EQ(textmatch::guess_lang(text), "en");  // 2 of 42 words
}

// Python's difflib computes the same ratios and differences from our words.
const char* PY = R"(
import sys, json, difflib
from collections import Counter

def rat(a, b):
    return difflib.SequenceMatcher(None, a, b, autojunk=False).ratio()

def bag(a, b):
    return sum((Counter(a) & Counter(b)).values()) / max(len(a), len(b))

def sim(wa, wb, la, lb):
    if not wa and not wb: return 1.0
    if not wa or not wb: return 0.0
    if len(wa) > 400 or len(wb) > 400: return bag(wa, wb)
    w = rat(wa, wb)
    if len(wa) <= 3 and len(wb) <= 3: return max(w, rat(la, lb))
    return w

def lev(r, h):
    row = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        prev, row[0] = row[0], i
        for j in range(1, len(h) + 1):
            cur = min(prev + (r[i-1] != h[j-1]), row[j] + 1, row[j-1] + 1)
            prev, row[j] = row[j], cur
    return row[len(h)]

def wer(r, h):
    if not r: return 0.0 if not h else 1.0
    if len(r) > 400 or len(h) > 400: return 1 - bag(r, h)
    return lev(r, h) / len(r)

def diff(r, h):
    if len(r) > 400 or len(h) > 400: r, h = r[:400], h[:400]
    out = []
    for tag, i1, i2, j1, j2 in difflib.SequenceMatcher(None, r, h, autojunk=False).get_opcodes():
        if tag == "equal": out.append({"op": "eq", "text": " ".join(r[i1:i2])})
        elif tag == "delete": out.append({"op": "falta", "text": " ".join(r[i1:i2])})
        elif tag == "insert": out.append({"op": "sobra", "text": " ".join(h[j1:j2])})
        else: out.append({"op": "cambia", "text": " ".join(r[i1:i2]), "by": " ".join(h[j1:j2])})
    return out

out = []
for c in json.loads(sys.stdin.buffer.read().decode("utf-8")):
    wa, wb = c["wa"], c["wb"]
    out.append({"sim": repr(sim(wa, wb, c["na"], c["nb"])), "wer": repr(wer(wa, wb)), "diff": diff(wa, wb)})
sys.stdout.buffer.write(json.dumps(out, ensure_ascii=False).encode("utf-8"))
)";

// Seeded 64-bit linear congruential generator. Each step wraps modulo 2^64 and returns the top 31
// bits, so the same seed always yields the same long pairs.
struct Lcg {
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return uint32_t(s >> 33);
    }
};

// A long stem's worth of text: words drawn from a small vocabulary so that
// repetitions are plentiful, and a heard version with some words changed.
std::pair<std::string, std::string> long_pair(Lcg& g, size_t n, size_t m) {
    // The vocabulary mixes punctuation, accents, capitals and apostrophes to exercise
    // normalization. It is small so words repeat, which stresses the matching of repeated runs.
    static const std::vector<std::string> vocab = {
        "el", "la", "de", "que", "no", "sí", "vamos", "ahora", "¿dónde?", "está", "Capitán",
        "nave", "¡fuego!", "escudos", "motor", "rápido", "don't", "let's", "go", "the",
        "ship", "é", "você", "acá", "allá", "bien", "mal", "otra", "vez", "ya"};
    std::vector<std::string> wa;
    std::string a, b;
    for (size_t i = 0; i < n; ++i) {
        wa.push_back(vocab[g.next() % vocab.size()]);
        a += wa.back() + " ";
    }
    // Inside a, one draw keeps a's word four times in five; the other branch and positions past n
    // draw a random word. Short-circuiting decides how many numbers each step consumes, so
    // reordering the condition would change every later pair.
    for (size_t i = 0; i < m; ++i)  // mostly a's words in a's order
        b += (i < n && g.next() % 5 != 0 ? wa[i] : vocab[g.next() % vocab.size()]) + " ";
    return {a, b};
}

TEST(TextMatch, AgreesWithDifflibReference) {
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"¡Capitán, los escudos están cayendo!", "capitan los escudos estan cayendo"},
        {"(susurra) No hagas ruido... nos van a oír.", "no hagas ruido nos van a oir"},
        {"¡Cuidado! ¡Detrás de ti!", "cuidado detras"},
        {"We have to go back—now!", "we have to go back now"},
        {"I don’t think so, pal.", "i don't think so pal"},
        {"You can't be serious… [laughs]", "you can not be serious"},
        {"Huh?", "Hah?"},
        {"Aaaargh!", "Argh"},
        {"¡Ay!", "Ay, ay, ay"},
        {"Ugh...", "Ugh ugh ugh ugh"},
        {"Nooo", "No no no no no"},
        {"Sí, señor.", "Si senor"},
        {"*suspiro* Otra vez no.", "otra vez no"},
        {"¿Y ahora qué hacemos, eh?", "y ahora que hacemos"},
        {"Vamos a la casa de mi abuela ahora", "vamos a casa de tu abuela ya"},
        {"no no no sí no", "no sí no no"},
        {"el el el la la", "la el la el"},
        {"Você não vai acreditar no que eu vi!", "voce nao vai acreditar no que eu vi"},
        {"Ready? Three, two, one... go!", "ready three two one go go go"},
        {"Mmm.", "Mm-hmm."},
        {"Ja, ja, ja!", "jajaja"},
        {"¡Ahí viene! ¡Corre, corre!", "ahí viene corre"},
        {"(grita) ¡¡NO!!", "no"},
        {"", "algo se oye"},
        {"texto", ""},
        {"x y", "y x"},
    };
    // A fixed seed keeps the long pairs identical between runs.
    Lcg g{42};
    pairs.push_back(long_pair(g, 450, 430));   // both beyond 400: bags
    pairs.push_back(long_pair(g, 401, 12));    // one beyond 400
    pairs.push_back(long_pair(g, 400, 400));   // right at the limit: in order
    pairs.push_back(long_pair(g, 380, 395));
    pairs.push_back(long_pair(g, 30, 28));

    // Python receives the words and normalized strings computed here, so only the matching
    // algorithms are compared, not normalization.
    Json cases = Json::array();
    for (const auto& [a, b] : pairs) {
        auto wa = textmatch::words(a), wb = textmatch::words(b);
        auto na = textmatch::normalize(a), nb = textmatch::normalize(b);
        // The character ratio relies on the normalized string being the words joined by single
        // spaces.
        ASSERT_EQ(na, text::join(wa, " "));
        cases.push_back({{"wa", wa}, {"wb", wb}, {"na", na}, {"nb", nb}});
    }
    // words of 400+ word texts must really cross the limit where intended
    ASSERT_GT(cases[pairs.size() - 5]["wb"].size(), 400u);
    ASSERT_EQ(cases[pairs.size() - 3]["wa"].size(), 400u);

    // The cases go to stdin as JSON with non-ASCII left unescaped, matching the script's UTF-8
    // decoding; 120 is the limit passed to proc::run.
    auto res = proc::run({"/usr/bin/python3", "-c", PY}, cases.dump(-1, ' ', false), 120);
    ASSERT_TRUE(res.started);
    ASSERT_EQ(res.status, 0) << res.err;
    Json py = Json::parse(res.out);
    ASSERT_EQ(py.size(), pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto& [a, b] = pairs[i];
        SCOPED_TRACE(a.substr(0, 60) + " | " + b.substr(0, 60));
        // numfmt::repr is compared with Python's repr, so similarity and wer must agree to the
        // last digit, not within a tolerance.
        EXPECT_EQ(numfmt::repr(textmatch::similarity(a, b)), py[i]["sim"].get<std::string>());
        EXPECT_EQ(numfmt::repr(textmatch::wer(a, b)), py[i]["wer"].get<std::string>());
        EXPECT_EQ(textmatch::to_json(textmatch::diff(a, b)), py[i]["diff"]);
    }
}

}  // namespace
