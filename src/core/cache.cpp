/*
 * Keeps one JSON record per (kind, path) in an SQLite table, stamped with the file's modification
 * time and size, and get returns a record only while both still match the file. Each thread holds
 * its own connection and prepared statements, opened lazily by conn() and reopened whenever use_db
 * bumps the generation counter. init creates the table once per generation, and every write in the
 * process is serialised on write_mu.
 */
#include "core/cache.hpp"

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "util/sqlite.hpp"

namespace cache {

namespace {
std::mutex init_mu;   // the schema and the switch to WAL happen once per process
std::mutex write_mu;  // every write in the process passes here
std::mutex path_mu;
std::string db_path_override;
// Bumped by use_db; each thread compares it with the generation its connection was opened for.
std::atomic<unsigned> generation{0};
// ~0u matches no generation, so the first init always runs, since generation starts at 0.
unsigned initialised_generation = ~0u;

std::string current_path() {
    std::lock_guard<std::mutex> lk(path_mu);
    return db_path_override.empty() ? DB_PATH() : db_path_override;
}

void init(const std::string& path, unsigned gen) {
    std::lock_guard<std::mutex> lk(init_mu);
    // Threads opening their first connection together run the schema setup only once; the rest
    // return here.
    if (initialised_generation == gen) return;
    fsu::make_dirs(fsu::dirname(path));
    sql::Db db(path, 30000);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("CREATE TABLE IF NOT EXISTS entries ( kind TEXT, path TEXT, mtime REAL, size INTEGER, "
            "payload TEXT, PRIMARY KEY (kind, path))");
    initialised_generation = gen;
}

struct Conn {
    // ~0u makes the first conn() call on a thread open the database.
    unsigned gen = ~0u;
    sql::Db db;
    std::unique_ptr<sql::Stmt> get_st, put_st;
};

Conn& conn() {
    thread_local Conn c;
    unsigned gen = generation.load();
    if (c.gen != gen || !c.db) {
        std::string path = current_path();
        init(path, gen);
        // The statements were prepared on the old connection, so they are dropped before it is
        // replaced.
        c.get_st.reset();
        c.put_st.reset();
        c.db = sql::Db(path, 30000);
        c.db.exec("PRAGMA busy_timeout=30000");
        c.db.exec("PRAGMA synchronous=NORMAL");
        c.get_st = std::make_unique<sql::Stmt>(
            c.db.prepare("SELECT mtime, size, payload FROM entries WHERE kind=? AND path=?"));
        c.put_st = std::make_unique<sql::Stmt>(c.db.prepare(
            "INSERT OR REPLACE INTO entries (kind, path, mtime, size, payload) VALUES (?,?,?,?,?)"));
        c.gen = gen;
    }
    return c;
}

// A caller's status record saves a second query of the file.
std::optional<Stamp> stamp_of(const std::string& path, const fsu::Stat* st) {
    if (st) return Stamp{st->mtime, st->size};
    return stamp(path);
}
}  // namespace

std::string CACHE_DIR() { return fsu::data_dir(); }
std::string DB_PATH() { return fsu::join(CACHE_DIR(), "cache.db"); }

std::optional<Stamp> stamp(const std::string& path) {
    auto s = fsu::stat_path(path);
    if (!s) return std::nullopt;
    return Stamp{s->mtime, s->size};
}

std::optional<Json> get(const std::string& kind, const std::string& path, const fsu::Stat* st) {
    auto sp = stamp_of(path, st);
    if (!sp) return std::nullopt;
    Conn& c = conn();
    sql::Stmt& q = *c.get_st;
    q.reset();
    q.bind(1, kind).bind(2, path);
    if (!q.step()) {
        q.reset();
        return std::nullopt;
    }
    double mtime = q.real(0);
    int64_t size = q.integer(1);
    std::string payload = q.text(2);
    q.reset();
    // Stored 1700.0 against a current 1700.0000005 is still a hit; any change in size is a miss.
    if (std::fabs(mtime - sp->mtime) > 0.000001 || size != sp->size) return std::nullopt;
    try {
        return Json::parse(payload);
    } catch (const Json::exception&) {
        return std::nullopt;  // a damaged payload counts as a miss
    }
}

const Json& put(const std::string& kind, const std::string& path, const Json& payload, const fsu::Stat* st) {
    auto sp = stamp_of(path, st);
    if (!sp) return payload;
    Conn& c = conn();
    // Serialising before taking write_mu keeps the lock held only for the insert itself.
    std::string text = jsonu::dump(payload);
    std::lock_guard<std::mutex> lk(write_mu);
    sql::Stmt& q = *c.put_st;
    q.reset();
    q.bind(1, kind).bind(2, path).bind(3, sp->mtime).bind(4, sp->size).bind(5, text);
    q.run();  // autocommit: each put commits at once
    return payload;
}

void put_many(const std::string& kind, const std::vector<Item>& items) {
    if (items.empty()) return;
    Conn& c = conn();
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (const Item& it : items) texts.push_back(jsonu::dump(it.payload));
    std::lock_guard<std::mutex> lk(write_mu);
    // IMMEDIATE takes the write lock at the start, so all items commit together or none do.
    c.db.exec("BEGIN IMMEDIATE");
    try {
        sql::Stmt& q = *c.put_st;
        for (size_t i = 0; i < items.size(); ++i) {
            q.reset();
            q.bind(1, kind).bind(2, items[i].path).bind(3, items[i].st.mtime).bind(4, items[i].st.size).bind(5, texts[i]);
            q.run();
        }
        c.db.exec("COMMIT");
    } catch (...) {
        try {
            // A failing rollback is ignored so that the original exception is the one rethrown.
            c.db.exec("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
}

void clear(const std::optional<std::string>& kind) {
    Conn& c = conn();
    std::lock_guard<std::mutex> lk(write_mu);
    if (kind) {
        auto q = c.db.prepare("DELETE FROM entries WHERE kind=?");
        q.bind(1, *kind);
        q.run();
    } else {
        c.db.exec("DELETE FROM entries");
    }
}

void use_db(const std::string& path) {
    {
        std::lock_guard<std::mutex> lk(path_mu);
        db_path_override = path;
    }
    // Every thread's next conn() sees the new generation and reopens on the new path.
    ++generation;
}

}  // namespace cache
