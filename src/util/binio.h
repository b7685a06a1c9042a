#pragma once
// Little-endian field access for the binary records of the message bases.
// Records are always encoded and decoded field by field through these helpers,
// never by copying a struct, so the layout on disk is exactly what the comment
// above each record says, whatever the compiler does with padding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quilt::binio {

inline void put8(std::uint8_t* p, std::uint8_t v) { p[0] = v; }
inline void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v));
    put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
inline std::uint8_t get8(const std::uint8_t* p) { return p[0]; }
inline std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(get16(p)) | (static_cast<std::uint32_t>(get16(p + 2)) << 16);
}

// A zero-terminated character field of `size` bytes: at most size-1
// characters, then zero bytes up to the end of the field.
inline void put_az(std::uint8_t* p, std::size_t size, std::string_view s) {
    std::size_t n = s.size() < size ? s.size() : (size ? size - 1 : 0);
    for (std::size_t i = 0; i < size; ++i) p[i] = i < n ? static_cast<std::uint8_t>(s[i]) : 0;
}
// The characters before the first zero byte of a field, at most `size`.
inline std::string get_az(const std::uint8_t* p, std::size_t size) {
    std::size_t n = 0;
    while (n < size && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}
// A length-prefixed field: one length byte, then `cap` character bytes.
inline void put_pstr(std::uint8_t* p, std::size_t cap, std::string_view s) {
    std::size_t n = s.size() < cap ? s.size() : cap;
    p[0] = static_cast<std::uint8_t>(n);
    for (std::size_t i = 0; i < cap; ++i) p[1 + i] = i < n ? static_cast<std::uint8_t>(s[i]) : 0;
}
inline std::string get_pstr(const std::uint8_t* p, std::size_t cap) {
    std::size_t n = p[0] < cap ? p[0] : cap;
    return std::string(reinterpret_cast<const char*>(p + 1), n);
}

}  // namespace quilt::binio
