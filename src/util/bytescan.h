#pragma once
// Finding one byte, or the first of two, in short texts such as the fields of
// a nodelist line. Sixteen bytes are compared at a time where the processor
// offers it, and nothing is read outside the text; a library search call
// would cost more than the search itself on fields of a few characters.
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quilt {

// The position of the first `a` in `s`, or s.size() when there is none.
inline std::size_t find_byte(std::string_view s, char a) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(a);
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, wanted));
        if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    while (i < s.size() && s[i] != a) ++i;
    return i;
}

// The position of the first `a` or `b` in `s`, or s.size() when there is none.
inline std::size_t find_either(std::string_view s, char a, char b) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i wanted_a = _mm_set1_epi8(a);
    const __m128i wanted_b = _mm_set1_epi8(b);
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const int hits = _mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, wanted_a), _mm_cmpeq_epi8(chunk, wanted_b)));
        if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    while (i < s.size() && s[i] != a && s[i] != b) ++i;
    return i;
}

}  // namespace quilt
