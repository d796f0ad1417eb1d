// Matching of names against the user's file specifications.
#pragma once

/// True when name matches pattern: one left-to-right scan, no backtracking;
/// '?' takes one character, '*' binds to the first occurrence of the
/// character after it, a trailing '*' needs at least one character.
bool wildcard_match(const char* name, const char* pattern);
