#pragma once
// RAII handles over SQLite; SQL always takes bound parameters.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace sql {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Stmt;

class Db {
public:
    Db() = default;
    // Opens (creating) the file; `busy_ms` is the wait for a locked database.
    explicit Db(const std::string& path, int busy_ms = 30000);
    ~Db();
    Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Db& operator=(Db&& o) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec(const std::string& sql);  // statements without parameters
    Stmt prepare(const std::string& sql);
    sqlite3* raw() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

private:
    sqlite3* db_ = nullptr;
};

class Stmt {
public:
    Stmt(sqlite3* db, const std::string& sql);
    ~Stmt();
    Stmt(Stmt&& o) noexcept : st_(o.st_), db_(o.db_) { o.st_ = nullptr; }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, const std::string& v);
    Stmt& bind(int i, double v);
    Stmt& bind(int i, int64_t v);
    Stmt& bind(int i, int v) { return bind(i, (int64_t)v); }
    Stmt& bind_null(int i);
    bool step();   // true while a row is available; throws on error
    void run();    // step to completion
    void reset();  // for reuse: keeps the statement, clears the bindings

    std::string text(int col) const;
    double real(int col) const;
    int64_t integer(int col) const;
    bool is_null(int col) const;

private:
    sqlite3_stmt* st_ = nullptr;
    sqlite3* db_ = nullptr;
};

}  // namespace sql
