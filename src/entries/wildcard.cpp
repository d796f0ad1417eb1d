// The wildcard scan: one pass over name and pattern, no backtracking.
#include "entries/wildcard.h"

bool wildcard_match(const char* name, const char* pattern) {
    const char* n = name;
    const char* p = pattern;
    while (*n != '\0' && *p != '\0') {
        if (*p == '?') {
            ++n;
            ++p;
        } else if (*p == '*') {
            // The first x found is final: *.bat rejects a.b.bat, because after the first '.' the b
            // matches but then '.' meets 'a'.
            char x = p[1];
            if (x == '\0') return true;
            while (*n != '\0' && *n != x) ++n;
            if (*n == '\0') return false;
            ++n;
            p += 2;
        } else {
            if (*p != *n) return false;
            ++n;
            ++p;
        }
    }
    // A leftover star fails too: ab does not match ab*.
    return *n == '\0' && *p == '\0';
}
