/*
 * Wraps an SQLite connection and its prepared statements as move-only owners that close or
 * finalize their handle when destroyed, and turns failing return codes into sql::Error. A Db opens
 * the file, and prepare hands its raw connection to a Stmt, which binds parameters, steps through
 * rows and reads columns of the current row. The Stmt keeps the connection pointer only to read
 * error text, so the Db must outlive every Stmt made from it.
 */
#include "util/sqlite.hpp"

namespace sql {

Db::Db(const std::string& path, int busy_ms) {
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle that carries the error text, so the text is read
        // before closing; a null handle gets a fixed message.
        std::string msg = db_ ? sqlite3_errmsg(db_) : "sin memoria";
        sqlite3_close(db_);
        db_ = nullptr;
        throw Error("no se pudo abrir la base " + path + ": " + msg);
    }
    // While another connection holds a lock, statements retry for up to busy_ms milliseconds
    // before failing as busy.
    sqlite3_busy_timeout(db_, busy_ms);
}

Db::~Db() {
    if (db_) sqlite3_close_v2(db_);
}

Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        if (db_) sqlite3_close_v2(db_);
        db_ = o.db_;
        o.db_ = nullptr;
    }
    return *this;
}

void Db::exec(const std::string& s) {
    char* err = nullptr;
    if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // The message SQLite allocates is copied into a std::string first, because it has to be
        // released with sqlite3_free before the throw.
        std::string msg = err ? err : "error";
        sqlite3_free(err);
        throw Error(msg);
    }
}

Stmt Db::prepare(const std::string& s) { return Stmt(db_, s); }

Stmt::Stmt(sqlite3* db, const std::string& s) : db_(db) {
    if (sqlite3_prepare_v2(db, s.c_str(), (int)s.size(), &st_, nullptr) != SQLITE_OK)
        throw Error(sqlite3_errmsg(db));
}

Stmt::~Stmt() {
    if (st_) sqlite3_finalize(st_);
}

Stmt& Stmt::bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may be destroyed right
    // after bind.
    sqlite3_bind_text(st_, i, v.data(), (int)v.size(), SQLITE_TRANSIENT);
    return *this;
}
Stmt& Stmt::bind(int i, double v) {
    sqlite3_bind_double(st_, i, v);
    return *this;
}
Stmt& Stmt::bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, (sqlite3_int64)v);
    return *this;
}
Stmt& Stmt::bind_null(int i) {
    sqlite3_bind_null(st_, i);
    return *this;
}

bool Stmt::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    std::string msg = sqlite3_errmsg(db_);
    // Resetting before the throw leaves the statement ready to run again.
    sqlite3_reset(st_);
    throw Error(msg);
}

void Stmt::run() {
    while (step()) {
    }
    // Bindings survive this reset, so a loop can rebind only the parameters that change and call
    // run again.
    sqlite3_reset(st_);
}

void Stmt::reset() {
    sqlite3_reset(st_);
    // sqlite3_clear_bindings sets every parameter back to NULL.
    sqlite3_clear_bindings(st_);
}

std::string Stmt::text(int col) const {
    const unsigned char* t = sqlite3_column_text(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    // A NULL column yields a null pointer and becomes an empty string, so is_null is the only way
    // to tell NULL apart from ''.
    return t ? std::string(reinterpret_cast<const char*>(t), n) : std::string();
}
double Stmt::real(int col) const { return sqlite3_column_double(st_, col); }
int64_t Stmt::integer(int col) const { return sqlite3_column_int64(st_, col); }
bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

}  // namespace sql
