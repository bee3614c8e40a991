#pragma once
// Read-only access to ZIP archives (office documents are ZIP packages).
//
// Inflated bytes are capped so that a small hostile file cannot exhaust memory:
// an entry may not declare or inflate more than MAX_ENTRY_BYTES, and all the
// entries read through one Archive together no more than MAX_TOTAL_BYTES.
// Every failure is a ReadError with a Spanish message.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

typedef struct zip zip_t;
typedef struct zip_file zip_file_t;

namespace formats {

// A document that cannot be read; what() is a Spanish sentence for the user.
struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace zip {

constexpr uint64_t MAX_ENTRY_BYTES = 256ull << 20;  // one part, inflated
constexpr uint64_t MAX_TOTAL_BYTES = 512ull << 20;  // one document, inflated

struct Limits {
    uint64_t entry = MAX_ENTRY_BYTES;
    uint64_t total = MAX_TOTAL_BYTES;
};

struct Entry {
    std::string name;
    uint64_t size = 0;  // uncompressed, as declared
    uint64_t index = 0;
};

class Archive;

// Sequential reader of one entry; read() returns 0 at the end.
class Stream {
public:
    Stream(Stream&& o) noexcept;
    Stream& operator=(Stream&&) = delete;
    ~Stream();
    size_t read(char* buf, size_t n);
    const Entry& entry() const { return entry_; }

private:
    friend class Archive;
    Stream(Archive& a, const Entry& e, zip_file_t* f) : archive_(&a), entry_(e), file_(f) {}
    Archive* archive_;
    Entry entry_;
    zip_file_t* file_;
    uint64_t got_ = 0;
};

class Archive {
public:
    explicit Archive(const std::string& path, Limits limits = {});  // throws ReadError
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    const std::vector<Entry>& entries() const { return entries_; }
    // Entry by name, ASCII case-insensitive (package part names are); nullptr when absent.
    const Entry* find(std::string_view name) const;
    // `e` must come from entries() or find() of this archive.
    Stream open(const Entry& e);
    std::string read(const Entry& e);  // the whole entry
    uint64_t inflated() const { return total_; }
    // Fails, before anything is inflated, when the parts about to be read
    // declare more than the document's cap together.
    void check_declared(uint64_t declared_total) const;

private:
    friend class Stream;
    void count(const Entry& e, uint64_t got, size_t more);
    zip_t* z_ = nullptr;
    Limits limits_;
    std::vector<Entry> entries_;
    uint64_t total_ = 0;
};

}  // namespace zip
}  // namespace formats
