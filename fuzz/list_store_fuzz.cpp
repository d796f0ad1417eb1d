// Random sequences of list-store operations, each checked against a model
// made of std::list and an iterator for the cursor (end() is past the end):
// every result, the cursor through l_position and l_current, and the counts.
// Each input starts from a store with every handle free.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "list/list_store.h"
#include "screen/list_error_output.h"
#include "screen/output_stream.h"
#include "fuzz_support.h"

namespace {

// One list as the model sees it. The items are the addresses of the very blocks the store links,
// and the model's nodes do not own them. The cursor starts as end() of this object's own list, so
// a copied ModelList would keep a cursor into the original.
struct ModelList {
    std::list<void*> items;
    std::list<void*>::iterator cursor = items.end();
    // Set when l_gethandle hands the number out and cleared by l_free. It only decides which
    // handle comes next: operations on an untaken handle within range are expected to work like
    // those on a taken one.
    bool taken = false;
};

struct Model {
    ModelList lists[L_MAX_HANDLES];
    // An entry has to go when its block is freed, because malloc may return the same address for a
    // later text block, which l_sort would then be kept away from.
    std::set<void*> untexted;  // blocks allocated with size 0: nothing to compare
};

// Points at the Model on the stack of LLVMFuzzerTestOneInput and is null between inputs.
Model* g_model = nullptr;
// Collects what the store prints. The l_gethandle and l_error cases compare the whole string and
// then clear it, so a stray message from an operation in between makes the next comparison fail.
std::string g_sink;

// The numbers next to both ends of the range and the extremes of int, so that a bounds test
// missing on either side shows.
const int g_invalid_handles[] = {-1, L_MAX_HANDLES, L_MAX_HANDLES + 1, INT_MIN, INT_MAX, -L_MAX_HANDLES};
// Never linked into any list: the store must not find it.
char g_foreign_block[1];

struct Input {
    const uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool done() const { return at >= size; }
    // Past the end this yields zeros, so an operation that has begun can still read its operands;
    // the loop over the input stops at the next done().
    uint8_t byte() { return at < size ? data[at++] : 0; }
};

// The step is the zero-based number of the operation; in the checks after the loop it is the
// number of operations run. The abort makes libFuzzer keep the input.
[[noreturn]] void fail(int step, const char* operation, const char* what) {
    std::fprintf(stderr, "list store, step %d, %s: %s\n", step, operation, what);
    std::abort();
}

int pick_handle(Input& in) {
    uint8_t b = in.byte();
    // Mostly the first few handles, so that lists grow.
    if (b < 180) return b % 4;
    // Bytes 180 to 239 start again from handle 0, so 183 gives handle 3, and the numbers beyond
    // the first few get lists too.
    if (b < 240) return (b - 180) % L_MAX_HANDLES;
    // Bytes 240 to 255 cycle through the invalid handles: 240 % 6 is 0, which picks -1.
    return g_invalid_handles[b % std::size(g_invalid_handles)];
}

// Tests the range only, not whether the handle was taken. This holds for the store as well once
// its first l_gethandle has set it up.
bool valid(int handle) { return handle >= 0 && handle < L_MAX_HANDLES; }

// Counts nodes from the front, so end() gives the number of items, which is the position expected
// for a cursor past the end.
std::size_t index_of(const ModelList& list, std::list<void*>::const_iterator it) {
    return static_cast<std::size_t>(std::distance(list.items.cbegin(), it));
}

std::list<void*>::iterator first_holding(ModelList& list, const void* payload) {
    return std::find(list.items.begin(), list.items.end(), payload);
}

// Compares addresses, not texts: two blocks that both hold "ab" are no duplicates, one block
// pushed twice is.
bool has_duplicates(const ModelList& list) {
    std::set<void*> seen(list.items.begin(), list.items.end());
    return seen.size() != list.items.size();
}

// A payload to pass by pointer: one the list holds, or one it does not.
void* pick_payload(Input& in, const ModelList* list) {
    uint8_t b = in.byte();
    // Bytes from 240 up give the foreign block even for a filled list, so the lookups that find
    // nothing are also tried there.
    if (list == nullptr || list->items.empty() || b >= 240) return g_foreign_block;
    auto it = list->items.begin();
    std::advance(it, b % list->items.size());
    return *it;
}

// A new block holding a short zero-terminated text taken from the input.
void* make_text_block(Input& in, int* size) {
    // Texts have 0 to 5 letters out of four, so equal texts come up often and l_sort has ties to
    // keep in order.
    int length = in.byte() % 6;
    *size = length + 1;
    char* block = static_cast<char*>(std::malloc(static_cast<std::size_t>(*size)));
    if (block == nullptr) std::abort();
    for (int i = 0; i < length; ++i) block[i] = static_cast<char>('a' + in.byte() % 4);
    block[length] = '\0';
    return block;
}

// Needs a size of at least 1, since the terminator goes to text[size - 1]; l_append with size 0
// therefore bypasses it.
void fill_text(Input& in, void* block, int size) {
    char* text = static_cast<char*>(block);
    for (int i = 0; i < size - 1; ++i) text[i] = static_cast<char>('a' + in.byte() % 4);
    text[size - 1] = '\0';
}

void check_state(int step, const char* operation, int handle) {
    if (!valid(handle)) {
        // An invalid handle must look like an empty list: count 0, empty 1, position 0 and no
        // current element.
        if (l_count(handle) != 0 || l_empty(handle) != 1 || l_position(handle) != 0 || l_current(handle) != nullptr ||
            l_valid(handle) != 0)
            fail(step, operation, "an invalid handle answers like a list");
        return;
    }
    ModelList& list = g_model->lists[handle];
    if (l_valid(handle) != 1) fail(step, operation, "l_valid");
    if (l_count(handle) != static_cast<int>(list.items.size())) fail(step, operation, "l_count");
    if (l_empty(handle) != (list.items.empty() ? 1 : 0)) fail(step, operation, "l_empty");
    // An empty list reports 0. With three items and the cursor past the end, the position is 3 and
    // l_current gives null.
    int position = list.items.empty() ? 0 : static_cast<int>(index_of(list, list.cursor));
    if (l_position(handle) != position) fail(step, operation, "l_position (cursor)");
    void* current = list.cursor == list.items.end() ? nullptr : *list.cursor;
    if (l_current(handle) != current) fail(step, operation, "l_current (cursor)");
}

// Checks every element in order; leaves the cursor where l_get leaves it.
void check_contents(int step, int handle) {
    ModelList& list = g_model->lists[handle];
    std::size_t i = 0;
    for (auto it = list.items.begin(); it != list.items.end(); ++it, ++i) {
        if (l_get(handle, static_cast<int>(i)) != *it) fail(step, "contents", "element differs");
        list.cursor = it;
    }
    // After the loop i equals the item count, so this l_get asks for one position too far. It must
    // give null, and it moves the store's cursor past the end, which the model copies below.
    if (l_get(handle, static_cast<int>(i)) != nullptr) fail(step, "contents", "element beyond the end");
    if (!list.items.empty()) list.cursor = list.items.end();
    check_state(step, "contents", handle);
}

// The blocks a list holds are freed by l_free, once each, so pushed copies
// are popped off first: a popped block still held further on stays the list's.
void drain_duplicates(int step, int handle) {
    ModelList& list = g_model->lists[handle];
    // Pops from the front until each address is left once. From [B, A, A] it pops B and frees it,
    // then pops A and keeps the block, because the remaining node still holds it.
    while (has_duplicates(list)) {
        void* out = nullptr;
        void* expected = list.items.front();
        if (l_pop(handle, &out) != 1 || out != expected) fail(step, "l_pop (drain)", "wrong payload");
        list.items.pop_front();
        list.cursor = list.items.begin();
        if (std::find(list.items.begin(), list.items.end(), expected) == list.items.end()) {
            g_model->untexted.erase(expected);
            std::free(expected);
        }
    }
}

// With items [A, B, A], i = 2 and j = 1, the payloads are A and B. The first node holding A is
// node 0, so the result is [B, A, A] and node 2 keeps its value.
void model_swap(ModelList& list, std::size_t i, std::size_t j) {
    auto at_i = std::next(list.items.begin(), static_cast<long>(i));
    auto at_j = std::next(list.items.begin(), static_cast<long>(j));
    void* first = *at_i;
    void* second = *at_j;
    // The exchange happens in the first nodes holding each payload.
    auto first_node = first_holding(list, first);
    // Both searches must come before either write: once the first node holds the second payload, a
    // search for that payload could stop there.
    auto second_node = first_holding(list, second);
    *first_node = second;
    *second_node = first;
    // Position j is looked up last, so the cursor stays on that node, whichever nodes were
    // written.
    list.cursor = at_j;
}

// Each step takes an operation byte, a handle byte and then the operands of the chosen case. The
// store is called first, the answer is compared with what the model predicts, and only then is the
// model changed.
void run_operation(Input& in, int step) {
    uint8_t code = in.byte() % 21;
    int handle = pick_handle(in);
    ModelList* list = valid(handle) ? &g_model->lists[handle] : nullptr;
    switch (code) {
    case 0: {  // l_gethandle
        int expected = -1;
        // The lowest untaken number is expected, or -1 when none is left.
        for (int h = 0; h < L_MAX_HANDLES; ++h) {
            if (!g_model->lists[h].taken) {
                expected = h;
                break;
            }
        }
        int got = l_gethandle();
        // The message may still sit in the stream's buffer; without the flush g_sink could be
        // compared too early.
        out_flush();
        if (got != expected) fail(step, "l_gethandle", "wrong handle");
        if (expected == -1) {
            if (g_sink != "CRITICAL LIST ERROR [l_gethandleon handle [-1]\n") fail(step, "l_gethandle", "message");
        } else {
            g_model->lists[expected].taken = true;
            if (!g_sink.empty()) fail(step, "l_gethandle", "unexpected message");
        }
        g_sink.clear();
        // Blocks may already have been added under this number while it was untaken. The model
        // keeps them, so taking the handle must neither empty the list nor move its cursor.
        if (expected != -1) check_state(step, "l_gethandle", expected);
        return;
    }
    case 1: {  // take every free handle, so that exhaustion is reached
        for (int h = 0; h < L_MAX_HANDLES; ++h) {
            if (g_model->lists[h].taken) continue;
            // The numbers below h are taken by now, so the lowest free one is h itself.
            if (l_gethandle() != h) fail(step, "l_gethandle (all)", "wrong handle");
            g_model->lists[h].taken = true;
        }
        return;
    }
    case 2: {  // l_free
        // Must come before l_free, which would otherwise free a block once for each node that
        // holds it.
        if (list != nullptr) drain_duplicates(step, handle);
        int got = l_free(handle);
        if (got != (list != nullptr ? 1 : 0)) fail(step, "l_free", "result");
        if (list != nullptr) {
            for (void* block : list->items) g_model->untexted.erase(block);
            list->items.clear();
            list->cursor = list->items.end();
            list->taken = false;
        }
        break;
    }
    case 3: {  // l_append
        uint8_t b = in.byte();
        // Bytes below 16 ask for size 0, 16 to 23 for -16 to -23, which must be refused, and the
        // rest for 1 to 8.
        int size = b < 16 ? 0 : (b < 24 ? -static_cast<int>(b) : b % 8 + 1);
        // The foreign block serves as a marker: if it is still there after a refused call, nothing
        // was written through the pointer.
        void* out = g_foreign_block;
        int got = l_append(handle, &out, size);
        bool expected = list != nullptr && size >= 0;
        if (got != (expected ? 1 : 0)) fail(step, "l_append", "result");
        if (!expected) {
            if (out != g_foreign_block) fail(step, "l_append", "wrote through out on failure");
            break;
        }
        if (out == nullptr || out == g_foreign_block) fail(step, "l_append", "no block");
        if (size == 0) {
            g_model->untexted.insert(out);
        } else {
            fill_text(in, out, size);
        }
        // The cursor does not move. In an empty list it is end(), so after the first append the
        // position is 1 and l_current is still null.
        list->items.push_back(out);
        break;
    }
    case 4: {  // l_insert
        void* reference = pick_payload(in, list);
        int size = in.byte() % 8 + 1;
        void* out = g_foreign_block;
        int got = l_insert(handle, &out, size, reference);
        // The new block goes behind the first node that holds the reference: [A, B, A] with
        // reference A becomes [A, N, B, A]. For an invalid handle the empty iterator is only a
        // placeholder; the test below stops at the null list before comparing it.
        auto after = list != nullptr ? first_holding(*list, reference) : std::list<void*>::iterator{};
        bool expected = list != nullptr && after != list->items.end();
        if (got != (expected ? 1 : 0)) fail(step, "l_insert", "result");
        if (!expected) {
            if (out != g_foreign_block) fail(step, "l_insert", "wrote through out on failure");
            break;
        }
        fill_text(in, out, size);
        list->items.insert(std::next(after), out);
        break;
    }
    case 5: {  // l_push of a new block, or of one the list already holds
        void* payload = nullptr;
        bool again = list != nullptr && !list->items.empty() && in.byte() < 40;
        int size = 0;
        payload = again ? pick_payload(in, list) : make_text_block(in, &size);
        // The foreign block is static storage and must not enter a list, whose blocks end in
        // free(), so a new block replaces it.
        if (payload == g_foreign_block) payload = make_text_block(in, &size);
        int got = l_push(handle, payload);
        if (got != (list != nullptr ? 1 : 0)) fail(step, "l_push", "result");
        if (list == nullptr) {
            // A refused push leaves the block with the caller.
            std::free(payload);
            break;
        }
        // The cursor stays on its node, so its position grows by one.
        list->items.push_front(payload);
        break;
    }
    case 6: {  // l_pop
        void* out = g_foreign_block;
        int got = l_pop(handle, &out);
        bool expected = list != nullptr && !list->items.empty();
        if (got != (expected ? 1 : 0)) fail(step, "l_pop", "result");
        if (!expected) {
            // Unlike l_append and l_insert, a failed l_pop overwrites the pointer, with null.
            if (out != nullptr) fail(step, "l_pop", "out not null on failure");
            break;
        }
        if (out != list->items.front()) fail(step, "l_pop", "wrong payload");
        list->items.pop_front();
        // The cursor goes to the new front wherever it was before; after the last item is popped,
        // that is end().
        list->cursor = list->items.begin();
        // A popped block belongs to the caller, but it may be freed only when no further node
        // holds it.
        if (std::find(list->items.begin(), list->items.end(), out) == list->items.end()) {
            g_model->untexted.erase(out);
            std::free(out);
        }
        break;
    }
    case 7: {  // l_remove; a block held twice would be freed under the other copy
        void* payload = pick_payload(in, list);
        if (list != nullptr && std::count(list->items.begin(), list->items.end(), payload) > 1) break;
        int got = l_remove(handle, payload);
        auto it = list != nullptr ? first_holding(*list, payload) : std::list<void*>::iterator{};
        bool expected = list != nullptr && it != list->items.end();
        if (got != (expected ? 1 : 0)) fail(step, "l_remove", "result");
        if (!expected) break;
        // Has to happen before the erase, which invalidates an iterator to the removed node. A
        // cursor on another node stays there.
        if (list->cursor == it) list->cursor = std::next(it);
        list->items.erase(it);
        g_model->untexted.erase(payload);
        break;
    }
    case 8: {  // l_head
        void* got = l_head(handle);
        bool expected = list != nullptr && !list->items.empty();
        if (got != (expected ? list->items.front() : nullptr)) fail(step, "l_head", "result");
        if (expected) list->cursor = list->items.begin();
        break;
    }
    case 9: {  // l_last
        void* got = l_last(handle);
        bool expected = list != nullptr && !list->items.empty();
        if (got != (expected ? list->items.back() : nullptr)) fail(step, "l_last", "result");
        if (expected) list->cursor = std::prev(list->items.end());
        break;
    }
    case 10: {  // l_next
        void* got = l_next(handle);
        void* expected = nullptr;
        // On the last item l_next gives null and the cursor stays on that item instead of moving
        // past the end.
        if (list != nullptr && !list->items.empty() && list->cursor != list->items.end() &&
            std::next(list->cursor) != list->items.end()) {
            ++list->cursor;
            expected = *list->cursor;
        }
        if (got != expected) fail(step, "l_next", "result");
        break;
    }
    case 11: {  // l_prev
        void* got = l_prev(handle);
        void* expected = nullptr;
        // From past the end this steps back onto the last item; on the first one it gives null and
        // stays.
        if (list != nullptr && !list->items.empty() && list->cursor != list->items.begin()) {
            --list->cursor;
            expected = *list->cursor;
        }
        if (got != expected) fail(step, "l_prev", "result");
        break;
    }
    case 12: {  // l_find
        void* payload = pick_payload(in, list);
        int got = l_find(handle, payload);
        auto it = list != nullptr ? first_holding(*list, payload) : std::list<void*>::iterator{};
        bool expected = list != nullptr && it != list->items.end();
        if ((got != 0) != expected) fail(step, "l_find", "result");
        // A search that finds nothing leaves the cursor alone.
        if (expected) list->cursor = it;
        break;
    }
    case 13:
    case 14: {  // l_get, at positions around and beyond the ends
        uint8_t b = in.byte();
        // Gives positions from -4 to 19, and the int extremes for the top six bytes. Negative
        // positions count as 0 below.
        int position = b >= 250 ? (b % 2 ? INT_MIN : INT_MAX) : static_cast<int>(b % 24) - 4;
        void* got = l_get(handle, position);
        void* expected = nullptr;
        if (list != nullptr && !list->items.empty()) {
            std::size_t at = position < 0 ? 0 : static_cast<std::size_t>(position);
            if (at < list->items.size()) {
                list->cursor = std::next(list->items.begin(), static_cast<long>(at));
                expected = *list->cursor;
            } else {
                list->cursor = list->items.end();
            }
        }
        if (got != expected) fail(step, "l_get", "result");
        break;
    }
    case 15: {  // l_swap
        int i = static_cast<int>(in.byte() % 12) - 1;
        int j = static_cast<int>(in.byte() % 12) - 1;
        int got = l_swap(handle, i, j);
        // Only the upper bound can make a swap fail, since -1 stands for position 0. With three
        // items, i = 5 and j = 1 the answer is 0, yet the cursor ends on item 1.
        bool expected = list != nullptr && !list->items.empty() && i < static_cast<int>(list->items.size()) &&
                        j < static_cast<int>(list->items.size());
        if (got != (expected ? 1 : 0)) fail(step, "l_swap", "result");
        if (list != nullptr && !list->items.empty()) {
            std::size_t at_i = i < 0 ? 0 : static_cast<std::size_t>(i);
            std::size_t at_j = j < 0 ? 0 : static_cast<std::size_t>(j);
            if (expected) {
                model_swap(*list, at_i, at_j);
            } else {
                // Both lookups are made, so the second one places the cursor.
                list->cursor = at_j < list->items.size() ? std::next(list->items.begin(), static_cast<long>(at_j))
                                                         : list->items.end();
            }
        }
        break;
    }
    case 16: {  // l_sort, over lists whose blocks all hold texts
        if (list != nullptr) {
            // A block of size 0 holds no terminator, so comparing it as a text would read outside
            // it.
            for (void* block : list->items)
                if (g_model->untexted.count(block)) return;
            if (has_duplicates(*list)) return;
        }
        int got = l_sort(handle);
        // The answer is 1 even for an invalid handle or an empty list.
        if (got != 1) fail(step, "l_sort", "result");
        if (list == nullptr || list->items.empty()) break;
        // Only strictly greater pairs are exchanged, so equal texts keep their order.
        std::vector<void*> sorted(list->items.begin(), list->items.end());
        std::stable_sort(sorted.begin(), sorted.end(), [](void* a, void* b) {
            return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) < 0;
        });
        // Overwrites the payloads in the existing nodes, so iterators into the list stay valid.
        std::copy(sorted.begin(), sorted.end(), list->items.begin());
        if (list->items.size() >= 2) list->cursor = std::prev(list->items.end());
        check_contents(step, handle);
        break;
    }
    case 17: {  // l_current and l_position must not move the cursor
        // The results are dropped; check_state at the end compares the cursor with the unchanged
        // model.
        l_current(handle);
        l_position(handle);
        break;
    }
    case 18: {  // l_valid over the whole range
        // Reaches two numbers beyond each end; taken or not, a handle in range must give 1.
        for (int h = -2; h <= L_MAX_HANDLES + 1; ++h)
            if (l_valid(h) != (valid(h) ? 1 : 0)) fail(step, "l_valid", "result");
        break;
    }
    case 19: {  // l_error writes its line and answers 0
        int operation = in.byte() % 3;
        // Read as signed, so byte 255 becomes -1 and the printed numbers run from -128 to 127.
        int number = static_cast<int8_t>(in.byte());
        static const char* const names[] = {"l_gethandle", "l_head", "l_last"};
        if (l_error(operation, number) != 0) fail(step, "l_error", "result");
        out_flush();
        std::string expected =
            std::string("CRITICAL LIST ERROR [") + names[operation] + "on handle [" + std::to_string(number) + "]\n";
        if (g_sink != expected) fail(step, "l_error", "message");
        g_sink.clear();
        return;
    }
    case 20: {
        if (list != nullptr) check_contents(step, handle);
        break;
    }
    }
    // Looks at the chosen handle only. Damage to another list shows when that one is next used, or
    // in the final pass over all handles.
    check_state(step, "after the operation", handle);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Before the first l_gethandle nothing is set up: every handle is invalid.
    void* out = g_foreign_block;
    if (l_valid(0) != 0 || l_head(0) != nullptr || l_count(0) != 0 || l_append(0, &out, 4) != 0 ||
        out != g_foreign_block || l_get(0, 0) != nullptr || l_free(0) != 0 || l_sort(0) != 1) {
        std::fprintf(stderr, "list store answers before it is set up\n");
        std::abort();
    }
    out_set_sink(text_sink(&g_sink));
    // The store's messages go to the output stream, as the program sends them.
    l_set_error_writer(out_list_error_writer());
    if (l_gethandle() != 0 || l_gethandle() != 1) std::abort();
    free_every_list();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Model model;
    g_model = &model;
    Input in{data, size};
    int step = 0;
    while (!in.done() && step < 4000) run_operation(in, step++);
    // Contents are compared first, because draining removes items. Draining then leaves each block
    // linked once, as the release below requires.
    for (int handle = 0; handle < L_MAX_HANDLES; ++handle) {
        check_contents(step, handle);
        drain_duplicates(step, handle);
    }
    // The store releases every block still linked; every handle comes back free.
    free_every_list();
    for (int handle = 0; handle < L_MAX_HANDLES; ++handle)
        if (l_count(handle) != 0) fail(step, "free_every_list", "list not empty");
    // This takes handle 0 again, hence the second free_every_list: without it the next input would
    // start with a taken handle its new model knows nothing of.
    if (l_gethandle() != 0) fail(step, "free_every_list", "handle 0 not free");
    free_every_list();
    g_model = nullptr;
    return 0;
}
