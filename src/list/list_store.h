// The list store: a fixed pool of 50 handle-addressed doubly linked lists of
// payload blocks, each list with its own cursor.
#pragma once

#include <string_view>

/// Number of lists in the pool; valid handles are 0 to L_MAX_HANDLES - 1.
constexpr int L_MAX_HANDLES = 50;

/// Lowest free handle, now taken; -1 when none is free (after l_error).
int l_gethandle();
/// Releases every block and node of the list and frees the handle; 1, or 0 when invalid.
int l_free(int handle);
/// Allocates a block of size bytes (0 gets 1 byte, below 0 fails) into *out
/// and links it last; 1, or 0 with nothing linked and *out untouched.
int l_append(int handle, void** out, int size);
/// Allocates a block into *out and links it after the first element holding
/// reference; 1, or 0 with nothing linked and *out untouched.
int l_insert(int handle, void** out, int size, const void* reference);
/// Links the caller's malloc'd block as the first element; 1, or 0.
int l_push(int handle, void* payload);
/// Unlinks the first element and hands its block to the caller through *out;
/// 1, or 0 with null stored when empty or invalid.
int l_pop(int handle, void** out);
/// Releases the block and node of the first element holding payload; 1, or 0.
int l_remove(int handle, const void* payload);
/// First element's payload, cursor on it; null when empty or invalid.
void* l_head(int handle);
/// Last element's payload, cursor on it; null when empty or invalid.
void* l_last(int handle);
/// Payload after the cursor, cursor moved there; null at the last element or past the end.
void* l_next(int handle);
/// Payload before the cursor, cursor moved there; null at the first element.
void* l_prev(int handle);
/// Payload under the cursor (the first element's too); null past the end.
void* l_current(int handle);
/// Nonzero when an element holds payload, cursor on it; cursor unchanged otherwise.
int l_find(int handle, const void* payload);
/// Payload at a 0-based position (below 0: the first), cursor there; null at or
/// past the count, cursor past the end.
void* l_get(int handle, int position);
/// Number of elements before the cursor.
int l_position(int handle);
/// Number of elements.
int l_count(int handle);
/// 1 when empty or invalid.
int l_empty(int handle);
/// 1 for 0 to 49 once the store is set up (first l_gethandle), else 0.
int l_valid(int handle);
/// Exchanges the payloads at positions i and j, cursor on j; 1, or 0 when either is missing.
int l_swap(int handle, int i, int j);
/// Sorts the payloads as strings in ascending strcmp order; 1 (also when empty
/// or invalid), or 0 when a null payload is met.
int l_sort(int handle);
/// Writes the "CRITICAL LIST ERROR [" line for an operation number (0 l_gethandle,
/// 1 l_head, 2 l_last) and a handle through the error writer; 0.
int l_error(int operation, int handle);

/// Where l_error's lines go: write(context, line) writes line and a line
/// end after everything written before it.
struct ListErrorWriter {
    void (*write)(void* context, std::string_view line);
    void* context;
};
/// Sends l_error's lines to writer from now on; answers the writer it
/// replaces. With none ({nullptr, nullptr}, as at the start) they go
/// nowhere: the store sits below the output, which the program hands it.
ListErrorWriter l_set_error_writer(ListErrorWriter writer);
