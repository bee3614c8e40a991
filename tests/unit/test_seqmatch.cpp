// The sequence matcher against Python's difflib, run as a child process:
// ratio() must agree to the last bit and the opcodes block for block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/numfmt.hpp"
#include "util/proc.hpp"
#include "util/seqmatch.hpp"
#include "util/text.hpp"

namespace {

// The script reads every case as one UTF-8 JSON array on stdin and writes one result per case in
// the same order; the ratio is sent as its repr text so the exact double survives the trip, and
// json.dumps turns each opcode tuple into a five-element list.
const char* PY = R"(
import sys, json, difflib
cases = json.loads(sys.stdin.buffer.read().decode("utf-8"))
out = []
for c in cases:
    m = difflib.SequenceMatcher(None, c["a"], c["b"], autojunk=c["aj"])
    out.append({"r": repr(m.ratio()), "ops": m.get_opcodes()})
sys.stdout.write(json.dumps(out))
)";

// Small deterministic generator so the table is the same on every run.
struct Lcg {
    uint64_t s;
    // Returns the high 31 bits of the 64-bit state, because the low bits of this kind of generator
    // repeat with short periods.
    uint32_t next() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return uint32_t(s >> 33);
    }
};

std::u32string random_text(Lcg& g, size_t n, const std::u32string& alphabet) {
    std::u32string out;
    // The alphabet must be non-empty, since the index is taken modulo its size.
    for (size_t i = 0; i < n; ++i) out.push_back(alphabet[g.next() % alphabet.size()]);
    return out;
}

// Mutates a copy: some deletions, insertions and substitutions.
std::u32string mutate(Lcg& g, std::u32string s, const std::u32string& alphabet, int edits) {
    // The loop stops once the string is empty, because the position is taken modulo its size; an
    // erase that runs past the end just removes the tail.
    for (int e = 0; e < edits && !s.empty(); ++e) {
        size_t pos = g.next() % s.size();
        switch (g.next() % 3) {
            case 0: s.erase(pos, 1 + g.next() % 4); break;
            case 1: s.insert(pos, random_text(g, 1 + g.next() % 5, alphabet)); break;
            default: s[pos] = alphabet[g.next() % alphabet.size()];
        }
    }
    return s;
}

std::string tag_of(seqmatch::Tag t) { return seqmatch::tag_name(t); }

template <class Seq>
void expect_same(seqmatch::SequenceMatcher<Seq>& m, const Json& py, const std::string& what) {
    double r = m.ratio();
    std::string want = py["r"].get<std::string>();
    // Both the parsed double and its printed form must match, so numfmt::repr must print the same
    // text as Python's repr.
    EXPECT_EQ(r, std::strtod(want.c_str(), nullptr)) << what;
    EXPECT_EQ(numfmt::repr(r), want) << what;
    Json ops = Json::array();
    // Each opcode is built as a five-element array so it compares equal to the list Python's tuple
    // became.
    for (const auto& o : m.get_opcodes()) ops.push_back({tag_of(o.tag), o.i1, o.i2, o.j1, o.j2});
    EXPECT_EQ(ops, py["ops"]) << what;
}

}  // namespace

TEST(SeqMatch, AgreesWithDifflib) {
    struct CharCase { std::u32string a, b; bool aj; };
    struct WordCase { std::vector<std::string> a, b; bool aj; };
    std::vector<CharCase> chars;
    std::vector<WordCase> words;

    auto u = [](const char* s) { return text::to_u32(s); };
    // Every fixed case runs twice, once with autojunk and once without, because the heuristic can
    // change the matching blocks.
    for (bool aj : {true, false}) {
        chars.push_back({u(""), u(""), aj});
        chars.push_back({u(""), u("abc"), aj});
        chars.push_back({u("abc"), u(""), aj});
        chars.push_back({u("take_0021"), u("take_0012"), aj});
        chars.push_back({u("line_0012"), u("take_0012"), aj});
        chars.push_back({u("vo_f54_gb_001_02_esla-cm"), u("vo_f54_gb_001_02"), aj});
        chars.push_back({u("canción ñandú 😀 café"), u("cancion nandu 😀😀 cafe"), aj});
        chars.push_back({u("abxcd"), u("abcd"), aj});
        chars.push_back({u("qabxcd"), u("abycdf"), aj});
    }

    Lcg g{12345};
    const std::u32string narrow = U"ab_-0";              // few letters: everything is popular
    const std::u32string wide = U"abcdefghijklmnopqrstuvwxyz_-.0123456789ñéü€😀 ";
    const std::u32string mixed = U"aaaaaaaaeeeeee____bcdfgñ😀xyz";  // some popular, some rare
    for (bool aj : {true, false}) {
        // difflib applies autojunk only when b has at least 200 elements, so 199, 200 and 201 sit
        // on both sides of that threshold.
        for (size_t n : {150, 199, 200, 201, 250, 420, 900}) {
            for (const auto* alpha : {&narrow, &wide, &mixed}) {
                auto base = random_text(g, n, *alpha);
                // Each base gives three cases: a lightly edited copy against it, it against a
                // heavily edited copy, and a shorter unrelated text against it.
                chars.push_back({mutate(g, base, *alpha, 6), base, aj});
                chars.push_back({base, mutate(g, base, *alpha, 30), aj});
                chars.push_back({random_text(g, n / 3, *alpha), base, aj});
            }
        }
    }

    // Word lists (how text comparison uses the matcher), popular words included.
    const std::vector<std::string> vocab = {"el", "la", "de", "que", "y", "a", "en", "niño",
                                            "canción", "😀", "casa", "perro", "gato", "sol"};
    auto words_of = [&](size_t n, size_t spread) {
        std::vector<std::string> w;
        // A small spread limits the picks to the first words of vocab, so those few repeat often
        // enough to count as popular.
        for (size_t i = 0; i < n; ++i) w.push_back(vocab[g.next() % std::min(spread, vocab.size())]);
        return w;
    };
    for (bool aj : {false, true}) {
        words.push_back({{}, {}, aj});
        words.push_back({{"hola", "mundo"}, {"hola", "a", "todo", "el", "mundo"}, aj});
        for (size_t n : {12, 80, 230, 500}) {
            auto b = words_of(n, vocab.size());
            auto a = b;
            // Eight positions are overwritten with one of the first four words, then up to three
            // leading words are dropped.
            for (int e = 0; e < 8 && !a.empty(); ++e) a[g.next() % a.size()] = vocab[g.next() % 4];
            a.erase(a.begin(), a.begin() + std::min<size_t>(a.size(), 3));
            words.push_back({a, b, aj});
            words.push_back({words_of(n / 2, 3), b, aj});
        }
    }

    Json cases = Json::array();
    for (const auto& c : chars)
        cases.push_back({{"a", text::to_utf8(c.a)}, {"b", text::to_utf8(c.b)}, {"aj", c.aj}});
    for (const auto& c : words) cases.push_back({{"a", c.a}, {"b", c.b}, {"aj", c.aj}});

    auto res = proc::run({"/usr/bin/python3", "-c", PY}, cases.dump(-1, ' ', true));
    ASSERT_TRUE(res.started);
    // The child's stderr is attached so a failing script shows its traceback.
    ASSERT_EQ(res.status, 0) << res.err;
    Json py = Json::parse(res.out);
    // Results come back in push order, so k walks chars first and then words, exactly as the cases
    // were added.
    ASSERT_EQ(py.size(), cases.size());

    size_t k = 0;
    for (const auto& c : chars) {
        seqmatch::SequenceMatcher<std::u32string> m(c.a, c.b, c.aj);
        expect_same(m, py[k], "chars #" + std::to_string(k) + " " + text::to_utf8(c.a).substr(0, 40));
        ++k;
    }
    for (const auto& c : words) {
        seqmatch::SequenceMatcher<std::vector<std::string>> m(c.a, c.b, c.aj);
        expect_same(m, py[k], "words #" + std::to_string(k));
        ++k;
    }
}

// Only seq1 changes between ratio calls, so the index built for b is reused each time.
TEST(SeqMatch, ReusedMatcherKeepsTheIndexOfB) {
    // One base against many candidates, as the name suggestions do.
    seqmatch::SequenceMatcher<std::u32string> m;
    m.set_seq2(U"take_0012");
    m.set_seq1(U"take_0021");
    double r1 = m.ratio();
    m.set_seq1(U"line_0012");
    double r2 = m.ratio();
    EXPECT_EQ(r1, seqmatch::ratio<std::u32string>(U"take_0021", U"take_0012"));
    EXPECT_EQ(r2, seqmatch::ratio<std::u32string>(U"line_0012", U"take_0012"));
    // take_0021 and take_0012 share "take_00" plus one more character, 8 matches, so 2·8/(9+9) =
    // 16/18; line_0012 shares "e" and "_0012", 6 matches, so 12/18.
    EXPECT_EQ(r1, 16.0 / 18.0);
    EXPECT_EQ(r2, 12.0 / 18.0);
}

TEST(SeqMatch, QuickRatiosBoundTheRatio) {
    seqmatch::SequenceMatcher<std::u32string> m(U"abcd", U"bcde");
    // The upper bound 2·min(4,4)/8 is 1. quick_ratio counts the shared characters b, c and d as a
    // multiset, giving 6/8. The real match "bcd" also gives 0.75.
    EXPECT_EQ(m.real_quick_ratio(), 1.0);
    EXPECT_EQ(m.quick_ratio(), 0.75);
    EXPECT_EQ(m.ratio(), 0.75);
    auto lm = m.find_longest_match();
    // The longest match is "bcd". It starts at 1 in a and at 0 in b and is three long.
    EXPECT_EQ(lm, (seqmatch::Block{1, 0, 3}));
}
