// b16: byte data as two lowercase hexadecimal digits per byte, high half first.
//
// Neither direction branches on, or indexes memory by, a data byte or character: digits are
// computed with masks, 16 bytes (32 digits) at a time with SSE2, which every x86-64 processor
// has, or 32 bytes (64 digits) with AVX2 where the processor has it (functions with a target
// attribute, chosen at run time). The decoder takes its tolerant rule (a non-digit keeps its
// half's previous value) in the same mask arithmetic; the one test on the text is whether a
// whole group is digits (as in every envelope), to take the group at once.
#include "cipher/b16.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// All ones when x < 0, else 0, for x in -256..256 (an arithmetic shift of a negative int).
constexpr std::uint32_t negative_mask(int x) { return static_cast<std::uint32_t>(x >> 31); }

// The digit for a half-byte v (0..15): '0' + v, and 39 more from 10 up ('a' - '0' - 10).
char digit_for(unsigned v) {
    const int n = static_cast<int>(v);
    return static_cast<char>('0' + n + (39 & negative_mask(9 - n)));
}

// The value of a lowercase digit in value, and all ones in valid when c is one, else 0 in both.
void digit_value(unsigned char c, std::uint32_t& value, std::uint32_t& valid) {
    const int x = c;
    const std::uint32_t decimal = ~negative_mask(x - '0') & ~negative_mask('9' - x);
    const std::uint32_t letter = ~negative_mask(x - 'a') & ~negative_mask('f' - x);
    valid = decimal | letter;
    value = (decimal & static_cast<std::uint32_t>(x - '0')) | (letter & static_cast<std::uint32_t>(x - 'a' + 10));
}

// One pair of characters into one byte, updating the kept halves.
unsigned char decode_pair(unsigned char first, unsigned char second, std::uint32_t& high, std::uint32_t& low) {
    std::uint32_t value = 0;
    std::uint32_t valid = 0;
    digit_value(first, value, valid);
    high = (value & valid) | (high & ~valid);
    digit_value(second, value, valid);
    low = (value & valid) | (low & ~valid);
    return static_cast<unsigned char>((high << 4) | low);
}

#if defined(__SSE2__)

// 16 bytes into 32 digits.
void encode_16(const unsigned char* bytes, char* text) {
    const __m128i low_nibbles = _mm_set1_epi8(0x0f);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i zero_digit = _mm_set1_epi8('0');
    const __m128i letter_step = _mm_set1_epi8('a' - '0' - 10);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), low_nibbles);
    const __m128i low = _mm_and_si128(v, low_nibbles);
    auto digits = [&](__m128i n) {
        return _mm_add_epi8(_mm_add_epi8(n, zero_digit), _mm_and_si128(_mm_cmpgt_epi8(n, nine), letter_step));
    };
    const __m128i h = digits(high);
    const __m128i l = digits(low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text), _mm_unpacklo_epi8(h, l));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 16), _mm_unpackhi_epi8(h, l));
}

// Values of 16 characters (meaningless where not a digit) and the mask of those that are
// digits. A range test is one add and one signed compare: adding 0x80 - first moves the range
// to start at -128. The value is the low four bits, and 9 more for a letter ('a' is 0x61).
void values_16(__m128i c, __m128i& value, __m128i& valid) {
    const __m128i decimal = _mm_cmplt_epi8(_mm_add_epi8(c, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                                           _mm_set1_epi8(static_cast<char>(-128 + 10)));
    const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(c, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                                          _mm_set1_epi8(static_cast<char>(-128 + 6)));
    valid = _mm_or_si128(decimal, letter);
    value = _mm_add_epi8(_mm_and_si128(c, _mm_set1_epi8(0x0f)), _mm_and_si128(letter, _mm_set1_epi8(9)));
}

// 32 characters into 16 bytes when all are digits; gives false and writes nothing otherwise,
// for the pairwise rule to take over.
bool decode_32(const char* text, unsigned char* bytes) {
    __m128i v0, ok0, v1, ok1;
    values_16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text)), v0, ok0);
    values_16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16)), v1, ok1);
    if (_mm_movemask_epi8(_mm_and_si128(ok0, ok1)) != 0xffff) return false;
    // Each 16-bit lane holds a pair: its first digit in the low byte, its second in the high.
    const __m128i low_byte = _mm_set1_epi16(0x00ff);
    auto pairs = [&](__m128i v) {
        return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, low_byte), 4), _mm_srli_epi16(v, 8));
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), _mm_packus_epi16(pairs(v0), pairs(v1)));
    return true;
}

// The same test for 64 characters into 32 bytes with AVX2, on processors that have it: the
// pairs are joined by one multiply-add (first digit times 16 plus second).
#define B16_AVX2 __attribute__((target("avx2")))

// values_16 on 32 characters; gives the mask of digits.
B16_AVX2 __m256i values_32(__m256i c, __m256i& value) {
    const __m256i decimal = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(-128 + 10)),
                                              _mm256_add_epi8(c, _mm256_set1_epi8(static_cast<char>(0x80 - '0'))));
    const __m256i letter = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(-128 + 6)),
                                             _mm256_add_epi8(c, _mm256_set1_epi8(static_cast<char>(0x80 - 'a'))));
    value = _mm256_add_epi8(_mm256_and_si256(c, _mm256_set1_epi8(0x0f)), _mm256_and_si256(letter, _mm256_set1_epi8(9)));
    return _mm256_or_si256(decimal, letter);
}

B16_AVX2 bool decode_64(const char* text, unsigned char* bytes) {
    __m256i v0, v1;
    const __m256i ok0 = values_32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text)), v0);
    const __m256i ok1 = values_32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + 32)), v1);
    if (_mm256_movemask_epi8(_mm256_and_si256(ok0, ok1)) != -1) return false;
    const __m256i weights = _mm256_set1_epi16(0x0110);  // bytes 16, 1
    const __m256i packed = _mm256_packus_epi16(_mm256_maddubs_epi16(v0, weights), _mm256_maddubs_epi16(v1, weights));
    // The pack works within each 128-bit lane; put the four 8-byte pieces back in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes), _mm256_permute4x64_epi64(packed, 0xd8));
    return true;
}

// encode_16 for 32 bytes into 64 digits, from byte i while whole groups remain; gives where it
// stopped.
B16_AVX2 std::size_t encode_groups_of_32(const unsigned char* bytes, std::size_t i, std::size_t count, char* text) {
    const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
    const __m256i nine = _mm256_set1_epi8(9);
    const __m256i zero_digit = _mm256_set1_epi8('0');
    const __m256i letter_step = _mm256_set1_epi8('a' - '0' - 10);
    for (; i + 32 <= count; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
        __m256i h = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibbles);
        __m256i l = _mm256_and_si256(v, low_nibbles);
        h = _mm256_add_epi8(_mm256_add_epi8(h, zero_digit), _mm256_and_si256(_mm256_cmpgt_epi8(h, nine), letter_step));
        l = _mm256_add_epi8(_mm256_add_epi8(l, zero_digit), _mm256_and_si256(_mm256_cmpgt_epi8(l, nine), letter_step));
        // The interleaving works within each 128-bit lane; the two permutes restore the order.
        const __m256i first = _mm256_unpacklo_epi8(h, l);
        const __m256i second = _mm256_unpackhi_epi8(h, l);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(text + 2 * i), _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(text + 2 * i + 32), _mm256_permute2x128_si256(first, second, 0x31));
    }
    return i;
}

// decode_64 from position p while whole groups of digits remain; gives where it stopped.
B16_AVX2 std::size_t decode_groups_of_64(const char* text, unsigned char* bytes, std::size_t p, std::size_t n) {
    while (p + 64 <= n && decode_64(text + p, bytes + p / 2)) p += 64;
    return p;
}

bool have_avx2() {
    static const bool have = __builtin_cpu_supports("avx2") != 0;
    return have;
}

#endif

}  // namespace

int b16_encode(const unsigned char* bytes, std::size_t count, char* text) {
    if (count == 0) return 1;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Stores that do not start on a multiple of 8 run at about half speed, so the first few
    // digits go one pair at a time until the text is 16-aligned (never, from an odd address).
    while (i < count && (reinterpret_cast<std::uintptr_t>(text + 2 * i) & 15) != 0 &&
           (reinterpret_cast<std::uintptr_t>(text) & 1) == 0) {
        text[2 * i] = digit_for(bytes[i] >> 4);
        text[2 * i + 1] = digit_for(bytes[i] & 0x0fu);
        ++i;
    }
    if (have_avx2()) i = encode_groups_of_32(bytes, i, count, text);
    for (; i + 16 <= count; i += 16) encode_16(bytes + i, text + 2 * i);
#endif
    for (; i < count; ++i) {
        text[2 * i] = digit_for(bytes[i] >> 4);
        text[2 * i + 1] = digit_for(bytes[i] & 0x0fu);
    }
    text[2 * count] = '\0';
    return 1;
}

std::size_t b16_decode(unsigned char* bytes, const char* text) {
    return b16_decode_length(bytes, text, std::strlen(text));
}

std::size_t b16_decode_length(unsigned char* bytes, const char* text, std::size_t n) {
    bytes[0] = 0;
    const auto* chars = reinterpret_cast<const unsigned char*>(text);
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    std::size_t p = 0;
#if defined(__SSE2__)
    // Whole groups of digits, as in every envelope; a group with anything else goes pair by
    // pair. Every byte written is the two halves kept after its pair, so the last one written
    // holds the halves that the pairwise rule goes on from.
    auto resume_from_last_byte = [&] {
        if (p > 0) {
            high = bytes[p / 2 - 1] >> 4;
            low = bytes[p / 2 - 1] & 0x0fu;
        }
    };
    if (have_avx2()) p = decode_groups_of_64(text, bytes, p, n);
    while (p + 32 <= n) {
        if (decode_32(text + p, bytes + p / 2)) {
            p += 32;
            continue;
        }
        resume_from_last_byte();
        for (const std::size_t group_end = p + 32; p < group_end; p += 2)
            bytes[p / 2] = decode_pair(chars[p], chars[p + 1], high, low);
    }
    if (p < n) resume_from_last_byte();
#endif
    // For an odd length the last pair's second character is the terminator, which is not a
    // digit, so low keeps its value from the pair before.
    for (; p < n; p += 2) bytes[p / 2] = decode_pair(chars[p], chars[p + 1], high, low);
    return (n + 1) / 2;
}
