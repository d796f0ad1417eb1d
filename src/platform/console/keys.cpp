// Cursor and function keys as ANSI and Linux-console sequences, and
// characters typed as several UTF-8 bytes.
#include "platform/console/keys.h"

#include <cstdint>

namespace {

constexpr int k_byte_escape = 0x1B;
// Parameter and intermediate bytes before a sequence is given up as unknown.
constexpr std::size_t k_max_sequence = 64;

int scan_code_for_final(int final) {
    switch (final) {
        case 'A': return 0x48;  // Up
        case 'B': return 0x50;  // Down
        case 'C': return 0x4D;  // Right
        case 'D': return 0x4B;  // Left
        case 'H': return 0x47;  // Home
        case 'F': return 0x4F;  // End
        case 'P': return 0x3B;  // F1
        case 'Q': return 0x3C;  // F2
        case 'R': return 0x3D;  // F3
        case 'S': return 0x3E;  // F4
        default: return k_scan_unknown;
    }
}

// ESC [ n ~ keys.
int scan_code_for_number(int number) {
    switch (number) {
        case 1: case 7: return 0x47;  // Home
        case 2: return 0x52;          // Insert
        case 3: return 0x53;          // Delete
        case 4: case 8: return 0x4F;  // End
        case 5: return 0x49;          // PgUp
        case 6: return 0x51;          // PgDn
        case 23: return 0x85;         // F11
        case 24: return 0x86;         // F12
        default: break;
    }
    if (number >= 11 && number <= 15) return 0x3B + (number - 11);  // F1..F5
    if (number >= 17 && number <= 21) return 0x40 + (number - 17);  // F6..F10
    return k_scan_unknown;
}

bool is_utf8_lead(int c) { return c >= 0xC2 && c <= 0xF4; }

// One key press sends all of a character's UTF-8 bytes: one key, the code
// point. Invalid ones make one key, the lead byte; a byte that cannot
// continue the character starts the next key.
DecodedKey decode_character(const unsigned char* bytes, std::size_t count) {
    const int lead = bytes[0];
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    uint32_t value = static_cast<uint32_t>(lead) & (0x7F >> length);
    std::size_t have = 1;
    while (have < length && have < count && (bytes[have] & 0xC0) == 0x80) {
        value = value << 6 | (static_cast<uint32_t>(bytes[have]) & 0x3F);
        ++have;
    }
    const uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    const bool valid = have == length && value >= smallest && value <= 0x10FFFF &&
                       !(value >= 0xD800 && value <= 0xDFFF);
    return {valid ? static_cast<int>(value) : lead, -1, have};
}

DecodedKey extended(int scan_code, std::size_t used) { return {k_key_extended, scan_code, used}; }

// The key an ESC at bytes[0] begins, or Escape itself when nothing follows.
DecodedKey decode_escape(const unsigned char* bytes, std::size_t count) {
    const DecodedKey escape{k_key_escape, -1, 1};
    if (count < 2) return escape;
    const int intro = bytes[1];
    if (intro == k_byte_escape) return escape;  // Escape twice: the second starts the next key
    if (intro != '[' && intro != 'O') {         // Alt with a key
        const std::size_t taken = is_utf8_lead(intro) ? decode_character(bytes + 1, count - 1).used : 1;
        return extended(k_scan_unknown, 1 + taken);
    }
    // Parameter bytes, intermediate bytes, one final byte; only the first
    // parameter matters, modifiers after ';' are ignored.
    int number = -1;
    bool in_first_parameter = true;
    bool plain_number = true;
    std::size_t at = 2;
    for (std::size_t length = 0; length < k_max_sequence; ++length) {
        if (at >= count) return extended(k_scan_unknown, at);
        const int c = bytes[at++];
        if (c == '[' && intro == '[' && length == 0) {
            // Linux console: ESC [ [ A..E are F1..F5.
            if (at >= count) return extended(k_scan_unknown, at);
            const int key = bytes[at++];
            return extended(key >= 'A' && key <= 'E' ? 0x3B + (key - 'A') : k_scan_unknown, at);
        }
        if (c >= '0' && c <= '9') {
            if (in_first_parameter && number < 1000) number = (number < 0 ? 0 : number * 10) + (c - '0');
            continue;
        }
        if (c == ';') {
            in_first_parameter = false;
            continue;
        }
        if (c >= 0x20 && c <= 0x3F) {  // private markers such as '?' or '<', intermediates
            plain_number = false;
            continue;
        }
        if (c >= 0x40 && c <= 0x7E) {
            if (!plain_number) return extended(k_scan_unknown, at);
            if (c == '~') return extended(number < 0 ? k_scan_unknown : scan_code_for_number(number), at);
            return extended(scan_code_for_final(c), at);
        }
        if (c == k_byte_escape) --at;  // it starts the next key
        return extended(k_scan_unknown, at);
    }
    return extended(k_scan_unknown, at);
}

}  // namespace

DecodedKey decode_key(const unsigned char* bytes, std::size_t count) {
    if (bytes[0] == k_byte_escape) return decode_escape(bytes, count);
    if (is_utf8_lead(bytes[0])) return decode_character(bytes, count);
    return {bytes[0], -1, 1};
}

bool key_may_continue(unsigned char byte) { return byte == k_byte_escape || is_utf8_lead(byte); }
