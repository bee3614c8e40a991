#pragma once
// The analysis cache: one result per (kind, path), valid while the file keeps
// its modification time and size. SQLite file ~/.sonderal/cache.db in WAL mode.
#include <optional>
#include <string>
#include <vector>

#include "util/fs.hpp"
#include "util/json.hpp"

namespace cache {

std::string CACHE_DIR();  // ~/.sonderal
std::string DB_PATH();    // ~/.sonderal/cache.db

struct Stamp {
    double mtime = 0;
    int64_t size = 0;
};
// (modification time, size) from a status query; nullopt when it fails.
std::optional<Stamp> stamp(const std::string& path);

// The stored record, or nullopt. `st` is the listing's status record when the
// caller has one; without it the file is queried.
std::optional<Json> get(const std::string& kind, const std::string& path, const fsu::Stat* st = nullptr);
// Stores the record (unless the file cannot be queried) and gives it back.
const Json& put(const std::string& kind, const std::string& path, const Json& payload,
                const fsu::Stat* st = nullptr);
// Stores many records of one kind in a single transaction; each item carries
// the status record its result was measured with.
struct Item {
    std::string path;
    Json payload;
    fsu::Stat st;
};
void put_many(const std::string& kind, const std::vector<Item>& items);
// Deletes the entries of one kind, or all of them.
void clear(const std::optional<std::string>& kind = std::nullopt);

// Points the cache at another database file (tests); connections reopen lazily.
void use_db(const std::string& path);

}  // namespace cache
