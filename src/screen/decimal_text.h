// Decimal digits of numbers, the one formatting of numbers for the output
// stream and the entry line. Inline: it runs several times on every line.
#pragma once

#include <cstddef>
#include <cstdint>

/// Room for any number decimal_digits or signed_decimal_digits writes.
constexpr std::size_t k_decimal_room = 40;

/// 10 to the power of each index, as far as 64 bits hold.
inline constexpr uint64_t k_powers_of_ten[20] = {
    1ull, 10ull, 100ull, 1000ull,
    10000ull, 100000ull, 1000000ull, 10000000ull,
    100000000ull, 1000000000ull, 10000000000ull, 100000000000ull,
    1000000000000ull, 10000000000000ull, 100000000000000ull, 1000000000000000ull,
    10000000000000000ull, 100000000000000000ull, 1000000000000000000ull, 10000000000000000000ull,
};

/// Digits of value in decimal, without a division.
inline int decimal_length(uint64_t value) {
    const uint64_t nonzero = value | 1;  // 0 has one digit, as 1 has
    // The bit length times log10(2), rounded down, is the number of digits
    // or one less; the power of ten at it tells which.
    const int guess = (64 - __builtin_clzll(nonzero)) * 1233 >> 12;
    return guess + 1 - (nonzero < k_powers_of_ten[guess] ? 1 : 0);
}

/// Writes the digits of value so that they end just before end; returns
/// where they start.
inline char* decimal_digits(unsigned __int128 value, char* end) {
    char* p = end;
    if (value <= UINT64_MAX) {
        // The common case, without 128-bit division.
        uint64_t small = static_cast<uint64_t>(value);
        do {
            *--p = static_cast<char>('0' + static_cast<int>(small % 10));
            small /= 10;
        } while (small != 0);
        return p;
    }
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return p;
}

/// Like decimal_digits, with a '-' before a negative value.
inline char* signed_decimal_digits(int64_t value, char* end) {
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char* p = decimal_digits(magnitude, end);
    if (value < 0) *--p = '-';
    return p;
}
