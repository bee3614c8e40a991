#pragma once
// Ratcliff/Obershelp "gestalt" sequence matching, block for block the same as
// Python's difflib.SequenceMatcher with isjunk=None: same longest-match tie
// breaking, same popularity rule (autojunk), same ratio() to the last bit.
//
// Works over any random-access sequence whose elements are hashable and
// comparable: std::u32string for characters, std::vector<std::string> or
// std::vector<int> for words. Set b (set_seq2) once and vary a (set_seq1) to
// compare many texts against one: the index of b is built only once.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace seqmatch {

struct Block {
    size_t a = 0, b = 0, size = 0;  // a[a:a+size] == b[b:b+size]
    bool operator==(const Block&) const = default;
};

enum class Tag { REPLACE, DELETE, INSERT, EQUAL };
inline const char* tag_name(Tag t) {
    switch (t) {
        case Tag::REPLACE: return "replace";
        case Tag::DELETE: return "delete";
        case Tag::INSERT: return "insert";
        default: return "equal";
    }
}

struct Opcode {
    Tag tag;
    size_t i1, i2, j1, j2;  // a[i1:i2] becomes b[j1:j2]
    bool operator==(const Opcode&) const = default;
};

template <class Seq, class Hash = std::hash<typename Seq::value_type>>
class SequenceMatcher {
public:
    using Elem = typename Seq::value_type;

    explicit SequenceMatcher(bool autojunk = true) : autojunk_(autojunk) {}
    SequenceMatcher(const Seq& a, const Seq& b, bool autojunk = true) : autojunk_(autojunk) {
        set_seq2(b);
        set_seq1(a);
    }

    // a_hits_ points into b2j_: moving keeps the nodes, copying would not.
    SequenceMatcher(const SequenceMatcher&) = delete;
    SequenceMatcher& operator=(const SequenceMatcher&) = delete;
    SequenceMatcher(SequenceMatcher&&) = default;
    SequenceMatcher& operator=(SequenceMatcher&&) = default;

    void set_seqs(const Seq& a, const Seq& b) {
        set_seq2(b);
        set_seq1(a);
    }

    void set_seq1(const Seq& a) {
        a_ = a;
        blocks_valid_ = false;
        index_a();
    }

    void set_seq2(const Seq& b) {
        b_ = b;
        blocks_valid_ = false;
        fullbcount_valid_ = false;
        chain_b();
        index_a();
    }

    const Seq& a() const { return a_; }
    const Seq& b() const { return b_; }

    // Longest matching block in a[alo:ahi] and b[blo:bhi]; ties go to the
    // earliest start in a, then the earliest start in b. A popular element of
    // b never starts a block but may extend one at either end.
    Block find_longest_match(size_t alo, size_t ahi, size_t blo, size_t bhi) {
        size_t besti = alo, bestj = blo, bestsize = 0;
        // Row lengths: prev_[j + 1] = length of the match ending at (i-1, j).
        // Only touched slots are non-zero, and they are cleared row by row,
        // so these arrays behave like difflib's per-row dicts.
        for (size_t i = alo; i < ahi; ++i) {
            const std::vector<size_t>* idxs = a_hits_[i];
            if (idxs) {
                for (size_t j : *idxs) {
                    if (j < blo) continue;
                    if (j >= bhi) break;
                    size_t k = prev_[j] + 1;
                    cur_[j + 1] = k;
                    cur_touched_.push_back(j + 1);
                    if (k > bestsize) {
                        besti = i + 1 - k;
                        bestj = j + 1 - k;
                        bestsize = k;
                    }
                }
            }
            for (size_t t : prev_touched_) prev_[t] = 0;
            prev_touched_.clear();
            std::swap(prev_, cur_);
            std::swap(prev_touched_, cur_touched_);
        }
        for (size_t t : prev_touched_) prev_[t] = 0;
        prev_touched_.clear();

        // Extend with equal elements at both ends (nothing is junk here, so
        // popular elements count as ordinary ones).
        while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
            --besti;
            --bestj;
            ++bestsize;
        }
        while (besti + bestsize < ahi && bestj + bestsize < bhi &&
               a_[besti + bestsize] == b_[bestj + bestsize])
            ++bestsize;
        return {besti, bestj, bestsize};
    }
    Block find_longest_match() { return find_longest_match(0, a_.size(), 0, b_.size()); }

    // Non-adjacent matching blocks in order, ending with (len(a), len(b), 0).
    const std::vector<Block>& get_matching_blocks() {
        if (blocks_valid_) return blocks_;
        std::vector<Range>& queue = queue_;
        std::vector<Block>& found = found_;
        queue.assign(1, {0, a_.size(), 0, b_.size()});
        found.clear();
        while (!queue.empty()) {
            Range r = queue.back();
            queue.pop_back();
            Block m = find_longest_match(r.alo, r.ahi, r.blo, r.bhi);
            if (m.size) {
                found.push_back(m);
                if (r.alo < m.a && r.blo < m.b) queue.push_back({r.alo, m.a, r.blo, m.b});
                if (m.a + m.size < r.ahi && m.b + m.size < r.bhi)
                    queue.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
            }
        }
        std::sort(found.begin(), found.end(), [](const Block& x, const Block& y) {
            if (x.a != y.a) return x.a < y.a;
            if (x.b != y.b) return x.b < y.b;
            return x.size < y.size;
        });
        // Collapse blocks that touch.
        blocks_.clear();
        Block cur{};
        for (const Block& m : found) {
            if (cur.a + cur.size == m.a && cur.b + cur.size == m.b) {
                cur.size += m.size;
            } else {
                if (cur.size) blocks_.push_back(cur);
                cur = m;
            }
        }
        if (cur.size) blocks_.push_back(cur);
        blocks_.push_back({a_.size(), b_.size(), 0});
        blocks_valid_ = true;
        return blocks_;
    }

    std::vector<Opcode> get_opcodes() {
        std::vector<Opcode> out;
        size_t i = 0, j = 0;
        for (const Block& m : get_matching_blocks()) {
            if (i < m.a && j < m.b) out.push_back({Tag::REPLACE, i, m.a, j, m.b});
            else if (i < m.a) out.push_back({Tag::DELETE, i, m.a, j, m.b});
            else if (j < m.b) out.push_back({Tag::INSERT, i, m.a, j, m.b});
            i = m.a + m.size;
            j = m.b + m.size;
            if (m.size) out.push_back({Tag::EQUAL, m.a, i, m.b, j});
        }
        return out;
    }

    // 2·M / T; two empty sequences give 1.
    double ratio() {
        size_t matches = 0;
        for (const Block& m : get_matching_blocks()) matches += m.size;
        return calc(matches, a_.size() + b_.size());
    }

    // Upper bound of ratio() from element counts alone.
    double quick_ratio() {
        if (!fullbcount_valid_) {
            fullbcount_.clear();
            for (const Elem& e : b_) ++fullbcount_[e];
            fullbcount_valid_ = true;
        }
        std::unordered_map<Elem, long, Hash> avail;
        size_t matches = 0;
        for (const Elem& e : a_) {
            auto it = avail.find(e);
            long numb;
            if (it != avail.end()) {
                numb = it->second;
            } else {
                auto f = fullbcount_.find(e);
                numb = f == fullbcount_.end() ? 0 : f->second;
            }
            avail[e] = numb - 1;
            if (numb > 0) ++matches;
        }
        return calc(matches, a_.size() + b_.size());
    }

    // Upper bound of ratio() from the lengths alone.
    double real_quick_ratio() const {
        size_t la = a_.size(), lb = b_.size();
        return calc(std::min(la, lb), la + lb);
    }

private:
    static double calc(size_t matches, size_t length) {
        return length ? 2.0 * double(matches) / double(length) : 1.0;
    }

    // Index of b: element -> ascending positions; popular elements dropped.
    void chain_b() {
        b2j_.clear();
        for (size_t j = 0; j < b_.size(); ++j) b2j_[b_[j]].push_back(j);
        size_t n = b_.size();
        if (autojunk_ && n >= 200) {
            size_t ntest = n / 100 + 1;
            for (auto it = b2j_.begin(); it != b2j_.end();) {
                if (it->second.size() > ntest) it = b2j_.erase(it);
                else ++it;
            }
        }
        prev_.assign(n + 1, 0);
        cur_.assign(n + 1, 0);
    }

    // For each element of a, its positions in b (looked up once per a).
    void index_a() {
        a_hits_.resize(a_.size());
        for (size_t i = 0; i < a_.size(); ++i) {
            auto it = b2j_.find(a_[i]);
            a_hits_[i] = it == b2j_.end() ? nullptr : &it->second;
        }
    }

    bool autojunk_;
    Seq a_, b_;
    std::unordered_map<Elem, std::vector<size_t>, Hash> b2j_;
    std::vector<const std::vector<size_t>*> a_hits_;
    std::vector<size_t> prev_, cur_, prev_touched_, cur_touched_;
    std::vector<Block> blocks_;
    struct Range { size_t alo, ahi, blo, bhi; };
    std::vector<Range> queue_;  // scratch of get_matching_blocks, kept to spare allocations
    std::vector<Block> found_;
    bool blocks_valid_ = false;
    std::unordered_map<Elem, long, Hash> fullbcount_;
    bool fullbcount_valid_ = false;
};

// One-off ratio of two sequences (a is the first argument of difflib's matcher).
template <class Seq>
double ratio(const Seq& a, const Seq& b, bool autojunk = true) {
    SequenceMatcher<Seq> m(a, b, autojunk);
    return m.ratio();
}

}  // namespace seqmatch
