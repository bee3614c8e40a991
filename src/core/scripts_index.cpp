// The script index: build (or reuse the cache file), find, context.
#include "core/scripts_index.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/numfmt.hpp"
#include "util/pool.hpp"
#include "util/text.hpp"

namespace scripts_index {

namespace {

// The most reader threads build() starts.
constexpr size_t MAX_READERS = 8;

// The digest is returned as lower-case hex, two digits per byte: 40 for SHA-1.
std::string sha1_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr))
        throw std::runtime_error("no se pudo calcular la firma de los guiones");
    static const char* HEX = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += HEX[md[i] >> 4];
        out += HEX[md[i] & 15];
    }
    return out;
}

// Document preference in find(): spreadsheets, then Numbers, then DOCX.
int rank(const std::optional<std::string>& kind) {
    // A document whose reading failed (kind null) sorts after every other.
    if (!kind) return 3;
    if (*kind == "xlsx") return 0;
    if (*kind == "numbers") return 1;
    return 2;
}

// Reversed by code point, not by byte, so multi-byte characters stay valid UTF-8: "añb" becomes
// "bña".
std::string reversed(std::string_view s) {
    std::u32string u = text::to_u32(s);
    std::reverse(u.begin(), u.end());
    return text::to_utf8(u);
}

// nullopt becomes JSON null.
Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

// One document read, with the roles of its locations.
struct Read {
    DocRead doc;
    Roles roles;
};

// A document without rows gets no roles, and _roles is not called.
Roles roles_of(const DocRead& r) { return r.rows.empty() ? Roles{} : _roles(r.rows); }

// Files the keys of `rows`, the rows about to be appended to the index.
void add_keys(Index& idx, const std::vector<ReadRow>& rows) {
    // The id the first of `rows` will get, which is why add_keys must run before append() pushes
    // them.
    auto rid = int32_t(idx.rows.size());
    for (const ReadRow& row : rows) {
        for (const std::string& k : row_keys(row.cells)) {
            std::vector<int32_t>& list = idx.keys.at_or_add(k);
            // Row ids only increase, so comparing with the last id keeps each list ascending and
            // free of repeats, even when a row yields a key twice.
            if (list.empty() || list.back() != rid) list.push_back(rid);
        }
        ++rid;
    }
}

// The document's record, then its rows.
void append(Index& idx, const std::string& path, Read r) {
    // The id the new rows point back to.
    auto d = int32_t(idx.docs.size());
    Doc doc;
    doc.path = path;
    doc.name = fsu::basename(path);
    doc.kind = std::move(r.doc.kind);
    doc.rows = int64_t(r.doc.rows.size());
    doc.error = std::move(r.doc.error);
    doc.roles = std::move(r.roles);
    idx.docs.push_back(std::move(doc));
    for (ReadRow& row : r.doc.rows) idx.rows.push_back(ScriptRow{d, std::move(row.loc), row.n, std::move(row.cells)});
}

}  // namespace

// ---- keys ----------------------------------------------------------------------

const std::vector<int32_t>* KeyMap::find(std::string_view key) const {
    // The transparent hash lets a string_view be looked up without building a std::string.
    auto it = slot.find(key);
    return it == slot.end() ? nullptr : &ids[it->second];
}

std::vector<int32_t>& KeyMap::at_or_add(const std::string& key) {
    // emplace inserts only a new name, mapping it to the next slot (0 for the first key); names
    // and ids grow together with it.
    auto [it, fresh] = slot.emplace(key, uint32_t(names.size()));
    if (fresh) {
        names.push_back(key);
        ids.emplace_back();
    }
    // The reference points into ids, so adding a new key afterwards can invalidate it.
    return ids[it->second];
}

void KeyMap::reserve(size_t n) {
    names.reserve(n);
    ids.reserve(n);
    slot.reserve(n);
}

// ---- signature and build ---------------------------------------------------------

std::string _signature(const std::string& folder, const std::vector<std::string>& paths) {
    // A folder without documents has a fixed signature and needs no status calls.
    if (paths.empty()) return "vacio";
    // The folder, then path|mtime|size for each document, are hashed together. Adding, removing or
    // renaming a document, or changing its size or mtime, changes the signature.
    std::string data = folder;
    for (const std::string& p : paths) {
        auto st = fsu::stat_path(p);  // a package folder's own status
        if (!st) throw std::runtime_error("no se encontró el guion " + p);
        data += p + "|" + numfmt::repr(st->mtime) + "|" + std::to_string(st->size);
    }
    return sha1_hex(data);
}

std::string _cache_path(const std::string& folder) {
    // Each folder gets its own file in the data folder, named from the first 16 hex digits of the
    // SHA-1 of its absolute path.
    return fsu::join(fsu::data_dir(), "scripts-" + sha1_hex(fsu::abspath(folder)).substr(0, 16) + ".json.gz");
}

Index build(const std::string& folder, bool force, const Progress& progress) {
    std::vector<std::string> paths = list_docs(folder);
    std::string sig = _signature(folder, paths);
    std::string cache = _cache_path(folder);
    bool exists = !folder.empty() && fsu::is_dir(folder);
    if (!force) {
        // The cache is used only when its signature matches. A missing or unreadable cache falls
        // through to a full build. With `force` it is not read, but it is still rewritten at the
        // end.
        if (std::optional<Index> cached = read_cache(cache); cached && cached->sig == sig) {
            // Old-format files are not part of the signature: list them afresh.
            cached->skipped_legacy = exists ? legacy_names(folder) : std::vector<std::string>{};
            return std::move(*cached);
        }
    }

    Index idx;
    idx.sig = sig;
    idx.folder = folder;
    if (exists) idx.skipped_legacy = legacy_names(folder);
    const size_t n = paths.size();
    if (progress && n > 1) progress(0, int64_t(n), numfmt::fmt("leyendo %zu guiones", n));

    // Each document's roles are worked out beside its reading (in the worker,
    // or next to the key assembly when there is a single document).
    std::vector<Read> reads(n);
    std::future<Roles> single_roles;
    // A single document is read on this thread with the caller's progress. Its roles are worked
    // out on another thread while keys are assembled; both only read the rows.
    if (n == 1) {
        // The only document reports its own progress.
        reads[0].doc = read_doc(paths[0], progress);
        single_roles = std::async(std::launch::async, [&r = reads[0].doc] { return roles_of(r); });
    } else if (n > 1) {
        unsigned hw = std::thread::hardware_concurrency();
        // For example, 16 documents on 12 hardware threads get 8 workers; an unknown thread count
        // counts as 4.
        size_t workers = std::min({MAX_READERS, size_t(hw ? hw : 4), n});
        util::Pool pool(workers);
        std::vector<std::future<Read>> pending;
        pending.reserve(n);
        for (const std::string& p : paths)
            pending.push_back(pool.submit([&p] {
                Read r{read_doc(p), {}};
                r.roles = roles_of(r.doc);
                return r;
            }));
        // Results are taken in submission order, so document ids follow the sorted path order
        // whatever order the workers finish in.
        for (size_t d = 0; d < n; ++d) reads[d] = pending[d].get();  // document order
    }
    for (size_t i = 0; i < n; ++i)
        if (reads[i].doc.error) applog::raw("guion que no se pudo leer: " + paths[i] + "\n" + *reads[i].doc.error);
    // Total 0 announces the new phase without a count.
    if (progress) progress(0, 0, "ordenando el guion");

    size_t total = 0;
    for (const Read& r : reads) total += r.doc.rows.size();
    idx.rows.reserve(total);
    idx.docs.reserve(n);
    idx.keys.reserve(2 * total);  // a file name with and without its extension
    for (size_t d = 0; d < n; ++d) {
        add_keys(idx, reads[d].doc.rows);
        // single_roles is valid only when n == 1, and get() is called once.
        if (single_roles.valid()) reads[d].roles = single_roles.get();
        append(idx, paths[d], std::move(reads[d]));
    }
    // The data folder is created first, because the cache file goes into it.
    fsu::make_dirs(fsu::data_dir());
    write_cache(cache, idx);
    return idx;
}

void add_doc(Index& idx, const std::string& path, DocRead read) {
    // The same steps as build(): roles, then keys (which need the row ids before append), then
    // append. The cache file is not rewritten here.
    Read r{std::move(read), {}};
    r.roles = roles_of(r.doc);
    add_keys(idx, r.doc.rows);
    append(idx, path, std::move(r));
}

// ---- lookups ---------------------------------------------------------------------

const std::vector<std::string>& _invertidas(const Index& idx) {
    Index::Lazy& lz = idx.lazy;
    // call_once builds the reversed keys once per Index, even when several finds run at the same
    // time.
    std::call_once(lz.rev_once, [&] {
        std::vector<std::pair<std::string, uint32_t>> all;
        all.reserve(idx.keys.size());
        // Pairs sort by reversed key. rev_slot keeps each one's slot, so ids can be reached from
        // its sorted position.
        for (size_t s = 0; s < idx.keys.size(); ++s) all.emplace_back(reversed(idx.keys.names[s]), uint32_t(s));
        std::sort(all.begin(), all.end());
        lz.rev.reserve(all.size());
        lz.rev_slot.reserve(all.size());
        for (auto& [r, s] : all) {
            lz.rev.push_back(std::move(r));
            lz.rev_slot.push_back(s);
        }
    });
    return lz.rev;
}

std::vector<int32_t> _parecidas(const Index& idx, std::string_view b) {
    std::vector<int32_t> out;
    // Results may repeat and are unordered; find() sorts them and drops repeats.
    if (b.empty()) return out;
    const std::vector<std::string>& rev = _invertidas(idx);
    const std::vector<uint32_t>& slots = idx.lazy.rev_slot;
    // Keys that end with b: the run of reversed keys that begin with b reversed.
    std::string rb = reversed(b);
    // For b = "take01", rb is "10ekat"; every reversed key from lower_bound on that begins with it
    // is a key ending in "take01".
    for (auto it = std::lower_bound(rev.begin(), rev.end(), rb); it != rev.end() && text::starts_with(*it, rb); ++it) {
        const auto& ids = idx.keys.ids[slots[size_t(it - rev.begin())]];
        out.insert(out.end(), ids.begin(), ids.end());
    }
    // Keys equal to b without a short prefix such as a language tag.
    std::u32string u = text::to_u32(b);
    // From 1 to 3 leading code points are cut, as long as at least 3 remain. "en_take01" tries
    // "n_take01", "_take01" and "take01", while a 5-code-point name tries only cuts 1 and 2.
    for (size_t cut = 1; cut <= 3 && cut + 3 <= u.size(); ++cut)
        if (const auto* ids = idx.keys.find(text::to_utf8(u.substr(cut)))) out.insert(out.end(), ids->begin(), ids->end());
    return out;
}

Lookup find(const Index* idx, std::string_view base_name) {
    Lookup out;
    // A null index gives an empty Lookup.
    if (!idx) return out;
    // Trimmed, lower-cased and without its audio extension, so the name compares like the stored
    // keys.
    std::string low = text::lower(text::strip(base_name));
    std::string b(drop_audio_suffix(low));
    std::vector<int32_t> ids;
    if (const auto* exact = idx->keys.find(b)) {
        // An exact key's ids are already ascending and unique; only the first 400 are kept.
        ids.assign(exact->begin(), exact->begin() + std::min(exact->size(), TOPE_HITS));
    } else {
        ids = _parecidas(*idx, b);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        // A name so short that it ends hundreds of keys means nothing.
        if (ids.size() > TOPE_PARECIDAS) ids.clear();
        if (ids.size() > TOPE_HITS) ids.resize(TOPE_HITS);
    }
    out.hits.reserve(ids.size());
    for (int32_t rid : ids) {
        if (rid < 0 || size_t(rid) >= idx->rows.size()) continue;
        const ScriptRow& row = idx->rows[size_t(rid)];
        const Doc& doc = idx->docs[size_t(row.doc)];
        out.hits.push_back(Hit{rid, &doc, &row, doc.roles_of(row.loc)});
    }
    // Hits are ordered by kind rank, then document name, then row number; the stable sort leaves
    // ties in row-id order.
    std::stable_sort(out.hits.begin(), out.hits.end(), [](const Hit& a, const Hit& b) {
        int ra = rank(a.doc->kind), rb = rank(b.doc->kind);
        if (ra != rb) return ra < rb;
        if (a.doc->name != b.doc->name) return a.doc->name < b.doc->name;
        return a.row->n < b.row->n;
    });
    // Counts per document, in order of first appearance among the sorted hits, matched by path.
    for (const Hit& h : out.hits) {
        auto it = std::find_if(out.docs.begin(), out.docs.end(),
                               [&](const Lookup::DocCount& c) { return c.doc->path == h.doc->path; });
        if (it == out.docs.end()) out.docs.push_back({h.doc, 1});
        else ++it->hits;
    }
    return out;
}

std::optional<std::string> hoja_de(const Index& idx, const std::string& path, int64_t rid) {
    // nullopt when rid is out of range or its row belongs to another document.
    if (rid < 0 || size_t(rid) >= idx.rows.size()) return std::nullopt;
    const ScriptRow& row = idx.rows[size_t(rid)];
    if (idx.docs[size_t(row.doc)].path != path) return std::nullopt;
    return row.loc;
}

std::vector<ContextRow> context(const Index& idx, const std::string& path, int64_t rid, int span) {
    std::vector<ContextRow> out;
    if (!hoja_de(idx, path, rid)) return out;
    span = std::max(span, 0);
    // Every doc record with this path counts, including one added again by add_doc.
    std::vector<bool> mine_doc(idx.docs.size());
    for (size_t d = 0; d < idx.docs.size(); ++d) mine_doc[d] = idx.docs[d].path == path;
    std::vector<size_t> mine;
    size_t at = 0;
    // mine holds this document's row ids in index order; at is rid's position among them.
    for (size_t j = 0; j < idx.rows.size(); ++j) {
        if (!mine_doc[size_t(idx.rows[j].doc)]) continue;
        if (j == size_t(rid)) at = mine.size();
        mine.push_back(j);
    }
    // A window of span rows on each side of rid, clamped at both ends: at = 3 and span = 40 give
    // lo = 0 and hi = min(size - 1, 43).
    size_t lo = at > size_t(span) ? at - size_t(span) : 0;
    size_t hi = std::min(mine.size() - 1, at + size_t(span));
    const ScriptRow& focus = idx.rows[size_t(rid)];
    // When the window does not begin at a row numbered 1, the focus location's row 1 is put first,
    // marked as header. If that location has no row 1, nothing is added.
    if (idx.rows[mine[lo]].n > 1) {
        // The focus sheet's first row goes in front as its header.
        for (size_t j : mine) {
            const ScriptRow& r = idx.rows[j];
            if (r.loc == focus.loc && r.n == 1) {
                out.push_back(ContextRow{&r, false, true});
                break;
            }
        }
    }
    for (size_t k = lo; k <= hi; ++k) out.push_back(ContextRow{&idx.rows[mine[k]], mine[k] == size_t(rid), false});
    return out;
}

// ---- records -------------------------------------------------------------------

Json to_json(const Doc& d) {
    // The member names and null-for-nullopt match what the cache Reader requires of a doc record.
    return Json{{"path", d.path}, {"name", d.name},   {"kind", opt(d.kind)},
                {"rows", d.rows}, {"error", opt(d.error)}, {"roles", to_json(d.roles)}};
}

Json to_json(const Hit& h) {
    // roles is an empty object when the hit's location has none.
    return Json{{"rid", h.rid},
                {"doc", h.doc->name},
                {"path", h.doc->path},
                {"kind", opt(h.doc->kind)},
                {"loc", h.row->loc},
                {"n", h.row->n},
                {"cells", h.row->cells},
                {"roles", h.roles ? to_json(*h.roles) : Json::object()}};
}

Json to_json(const Lookup& l) {
    Json docs = Json::array(), hits = Json::array();
    for (const auto& c : l.docs)
        docs.push_back({{"name", c.doc->name}, {"path", c.doc->path}, {"kind", opt(c.doc->kind)}, {"hits", c.hits}});
    for (const Hit& h : l.hits) hits.push_back(to_json(h));
    return Json{{"docs", std::move(docs)}, {"hits", std::move(hits)}};
}

Json to_json(const ContextRow& c) {
    // focus marks the row asked for; header marks the row put in front of the window.
    return Json{{"n", c.row->n}, {"loc", c.row->loc}, {"cells", c.row->cells}, {"focus", c.focus}, {"header", c.header}};
}

}  // namespace scripts_index
