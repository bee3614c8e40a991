/*
 * Decodes unsigned integers from raw header bytes one byte at a time, so the result depends on
 * neither the host's byte order nor alignment. Each reader returns its value zero-extended, and
 * be64 is built from two be32 reads, high word first.
 */
#pragma once
// Fixed-width integers as audio headers store them: little-endian in WAV,
// big-endian in AIFF.
#include <cstdint>

namespace formats {

inline uint32_t le16(const void* at) {
    auto p = static_cast<const unsigned char*>(at);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
inline uint32_t le32(const void* at) {
    auto p = static_cast<const unsigned char*>(at);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t be16(const void* at) {
    auto p = static_cast<const unsigned char*>(at);
    return uint32_t(p[0]) << 8 | p[1];
}
inline uint32_t be32(const void* at) {
    auto p = static_cast<const unsigned char*>(at);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t be64(const void* at) {
    auto p = static_cast<const unsigned char*>(at);
    return uint64_t(be32(p)) << 32 | be32(p + 4);
}

}  // namespace formats
