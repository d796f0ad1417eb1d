// The list store: fifty lists of payload blocks over the node pool, each
// with its cursor, its count and its position index.
#include "list/list_store.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "list/node_pool.h"
#include "list/position_index.h"

namespace {

// One list of the pool: its sentinels, its cursor, its element count, so
// that counting costs constant time, and its position index. Everything
// here is trivially destructible, so the store stays usable by code that
// runs during static destruction.
struct ListSlot {
    ListNode* head;
    ListNode* tail;
    ListNode* cursor;
    int free;
    int count;
    // Set once l_push links a pointer the list already holds; until then
    // every payload is unique and searches may start from the back.
    bool may_hold_duplicates;
    // The size of every block the store allocated for this list, while all
    // its blocks are of one size it knows: k_no_blocks while it has none,
    // k_sizes_unknown once a block of another size or the caller's joined.
    int block_size;
    PositionIndex index;
};

constexpr int k_no_blocks = -1;
constexpr int k_sizes_unknown = -2;

// Blocks of one size that lists gave back, handed out again before the
// heap is asked: a recursive listing frees a directory's entries and
// allocates as many for the next, and the heap's own caches hold only a
// few (a listing in 0.87 of the time). Every one is still a block of the
// heap, so one that l_pop hands over may be released as any other. Not
// under AddressSanitizer, which must see each block freed.
struct SpareBlocks {
    static constexpr int k_most = 4096;
    int size;   ///< of every block kept; any while none is
    int count;
    void* blocks[k_most];
};

// The list store's table, the one process-wide object the store keeps,
// zero until the first handle is asked for: its lists and their sentinels
// (static, so that setting the store up needs no memory and cannot fail),
// the nodes of every list, the blocks lists gave back, and where l_error's
// lines go (none until the program sets a writer).
struct ListStoreTable {
    int setup;
    ListSlot lists[L_MAX_HANDLES];
    ListNode sentinels[L_MAX_HANDLES][2];
    NodePool pool;
    SpareBlocks spare;
    ListErrorWriter error_writer;
};
ListStoreTable l_table;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_keeps_spares = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool k_keeps_spares = false;
#else
constexpr bool k_keeps_spares = true;
#endif
#else
constexpr bool k_keeps_spares = true;
#endif

// Releases a block the list holds: kept for reuse when the list knows its
// size.
void release_block(const ListSlot& list, void* block) {
    if (!k_keeps_spares || list.block_size < 0) {
        std::free(block);
        return;
    }
    SpareBlocks& spare = l_table.spare;
    if (spare.size != list.block_size) {
        for (int k = 0; k < spare.count; ++k) std::free(spare.blocks[k]);
        spare.count = 0;
        spare.size = list.block_size;
    }
    if (spare.count < SpareBlocks::k_most) {
        spare.blocks[spare.count++] = block;
    } else {
        std::free(block);
    }
}

void note_block_size(ListSlot& list, int size) {
    if (list.block_size == k_no_blocks) {
        list.block_size = size;
    } else if (list.block_size != size) {
        list.block_size = k_sizes_unknown;
    }
}


const char* const g_error_names[] = {"l_gethandle", "l_head", "l_last"};

bool usable(int handle) { return l_table.setup != 0 && handle >= 0 && handle < L_MAX_HANDLES; }

ListSlot* slot_of(int handle) { return usable(handle) ? &l_table.lists[handle] : nullptr; }

bool is_empty(const ListSlot& list) { return list.head->next == list.tail; }

// The node at a position of a non-empty list: the first for positions below
// 1, the tail sentinel at or beyond the count.
ListNode* node_at(ListSlot& list, int position) {
    if (position <= 0) return list.head->next;
    if (position >= list.count) return list.tail;
    if (ensure_index(list.index, list.head->next, list.count)) return list.index.nodes[position];
    ListNode* node = list.head->next;
    for (int step = 0; step < position; ++step) node = node->next;
    return node;
}

// The first node from the front holding payload. With unique payloads the
// search runs from the back, which finds the same node and makes removing
// the element just appended cheap.
ListNode* find_node(const ListSlot& list, const void* payload) {
    if (list.may_hold_duplicates) {
        for (ListNode* node = list.head->next; node != list.tail; node = node->next)
            if (node->payload == payload) return node;
        return nullptr;
    }
    for (ListNode* node = list.tail->prev; node != list.head; node = node->prev)
        if (node->payload == payload) return node;
    return nullptr;
}

bool link_node(ListSlot& list, void* payload, ListNode* before, ListNode* after) {
    ListNode* node = make_node(l_table.pool, after, before, payload);
    if (node == nullptr) return false;
    after->prev = node;
    before->next = node;
    ++list.count;
    if (list.index.valid) {
        // Appending keeps the index; anything else rebuilds it when needed.
        if (after == list.tail && reserve_index(list.index, list.count))
            list.index.nodes[list.count - 1] = node;
        else
            list.index.valid = false;
    }
    return true;
}

void unlink_node(ListSlot& list, ListNode* node) {
    bool was_last = node == list.tail->prev;
    node->next->prev = node->prev;
    node->prev->next = node->next;
    if (list.cursor == node) list.cursor = node->next;
    free_node(l_table.pool, node);
    --list.count;
    if (list.count == 0) {
        list.may_hold_duplicates = false;
        list.block_size = k_no_blocks;
        list.index.valid = true;
    } else if (!was_last) {
        list.index.valid = false;
    }
}


void setup_store() {
    for (int handle = 0; handle < L_MAX_HANDLES; ++handle) {
        ListSlot& list = l_table.lists[handle];
        list = ListSlot{};
        list.free = 1;
        list.block_size = k_no_blocks;
        list.index.valid = true;
        list.head = &l_table.sentinels[handle][0];
        list.tail = &l_table.sentinels[handle][1];
        *list.head = ListNode{list.tail, nullptr, nullptr};
        *list.tail = ListNode{list.tail, list.head, nullptr};
        list.cursor = list.tail;
    }
}

// Allocates a block for l_append and l_insert; a size of 0 still gets a
// byte of its own so that the pointer identifies the element.
void* allocate_block(int size) {
    if (size < 0) return nullptr;
    SpareBlocks& spare = l_table.spare;
    if (spare.count > 0 && spare.size == size) return spare.blocks[--spare.count];
    return std::malloc(size == 0 ? 1 : static_cast<std::size_t>(size));
}

bool link_new_block(ListSlot& list, void** out, int size, ListNode* before) {
    void* block = allocate_block(size);
    if (block == nullptr) return false;
    if (!link_node(list, block, before, before->next)) {
        std::free(block);
        return false;
    }
    note_block_size(list, size);
    if (out != nullptr) *out = block;
    return true;
}

}  // namespace

int l_gethandle() {
    if (l_table.setup == 0) {
        setup_store();
        l_table.setup = 1;
    }
    for (int handle = 0; handle < L_MAX_HANDLES; ++handle) {
        if (l_table.lists[handle].free == 1) {
            l_table.lists[handle].free = 0;
            return handle;
        }
    }
    l_error(0, -1);
    return -1;
}

int l_free(int handle) {
    ListSlot* list = slot_of(handle);
    if (list == nullptr) return 0;
    list->free = 1;
    if (is_empty(*list)) {
        release_index(list->index);
        return 1;
    }
    ListNode* node = list->head->next;
    while (node != list->tail) {
        ListNode* following = node->next;
        release_block(*list, node->payload);
        free_node(l_table.pool, node);
        node = following;
    }
    list->head->next = list->tail;
    list->tail->prev = list->head;
    list->cursor = list->tail;
    list->count = 0;
    list->may_hold_duplicates = false;
    list->block_size = k_no_blocks;
    release_index(list->index);
    return 1;
}

int l_append(int handle, void** out, int size) {
    ListSlot* list = slot_of(handle);
    if (list == nullptr) return 0;
    return link_new_block(*list, out, size, list->tail->prev) ? 1 : 0;
}

int l_insert(int handle, void** out, int size, const void* reference) {
    ListSlot* list = slot_of(handle);
    if (list == nullptr) return 0;
    ListNode* before = find_node(*list, reference);
    if (before == nullptr) return 0;
    return link_new_block(*list, out, size, before) ? 1 : 0;
}

int l_push(int handle, void* payload) {
    ListSlot* list = slot_of(handle);
    if (list == nullptr) return 0;
    // The caller's block may already be linked; rather than scan for it,
    // searches of this list go from the front from now on, which finds the
    // first element holding it either way.
    const bool had_elements = !is_empty(*list);
    if (!link_node(*list, payload, list->head, list->head->next)) return 0;
    if (had_elements) list->may_hold_duplicates = true;
    // Of a size the store does not know.
    list->block_size = k_sizes_unknown;
    return 1;
}

int l_pop(int handle, void** out) {
    void* payload = l_head(handle);
    if (out != nullptr) *out = payload;
    if (payload == nullptr) return 0;
    ListSlot& list = l_table.lists[handle];
    unlink_node(list, list.head->next);
    return 1;
}

int l_remove(int handle, const void* payload) {
    ListSlot* list = slot_of(handle);
    if (list == nullptr) return 0;
    ListNode* node = find_node(*list, payload);
    if (node == nullptr) return 0;
    release_block(*list, node->payload);
    unlink_node(*list, node);
    return 1;
}

void* l_head(int handle) {
    ListSlot* list = slot_of(handle);
    if (list == nullptr || is_empty(*list)) return nullptr;
    list->cursor = list->head->next;
    return list->cursor->payload;
}

void* l_last(int handle) {
    ListSlot* list = slot_of(handle);
    if (list == nullptr || is_empty(*list)) return nullptr;
    list->cursor = list->tail->prev;
    return list->cursor->payload;
}

void* l_next(int handle) {
    ListSlot* list = slot_of(handle);
    if (list == nullptr || is_empty(*list)) return nullptr;
    if (list->cursor == list->tail->prev) return nullptr;
    // Past the end the tail's self-link keeps the cursor where it is.
    list->cursor = list->cursor->next;
    return list->cursor->payload;
}

void* l_prev(int handle) {
    ListSlot* list = slot_of(handle);
    if (list == nullptr || is_empty(*list)) return nullptr;
    if (list->cursor == list->head->next) return nullptr;
    list->cursor = list->cursor->prev;
    return list->cursor->payload;
}

void* l_current(int handle) {
    ListSlot* list = slot_of(handle);
    if (list == nullptr || is_empty(*list)) return nullptr;
    // On the first element this answers its payload; past the end, the tail's null.
    return list->cursor->payload;
}

int l_find(int handle, const void* payload) {
    ListSlot* list = slot_of(handle);
    if (list == nullptr) return 0;
    ListNode* node = find_node(*list, payload);
    if (node == nullptr) return 0;
    list->cursor = node;
    return 1;
}

void* l_get(int handle, int position) {
    // Like l_head followed by a walk: a null first payload stops it there.
    void* first = l_head(handle);
    if (first == nullptr) return nullptr;
    ListSlot& list = l_table.lists[handle];
    list.cursor = node_at(list, position);
    return list.cursor->payload;
}

int l_position(int handle) {
    ListSlot* list = slot_of(handle);
    if (list == nullptr || is_empty(*list)) return 0;
    if (list->cursor == list->tail) return list->count;
    int position = 0;
    for (ListNode* node = list->head->next; node != list->cursor; node = node->next) ++position;
    return position;
}

int l_count(int handle) {
    ListSlot* list = slot_of(handle);
    return list == nullptr ? 0 : list->count;
}

int l_empty(int handle) {
    ListSlot* list = slot_of(handle);
    return list == nullptr || is_empty(*list) ? 1 : 0;
}

int l_valid(int handle) { return usable(handle) ? 1 : 0; }

int l_swap(int handle, int i, int j) {
    void* first = l_get(handle, i);
    void* second = l_get(handle, j);
    if (first == nullptr || second == nullptr) return 0;
    ListSlot& list = l_table.lists[handle];
    ListNode* first_node;
    ListNode* second_node;
    if (list.may_hold_duplicates) {
        // The nodes are those of the first elements holding each payload.
        first_node = find_node(list, first);
        second_node = find_node(list, second);
    } else {
        first_node = node_at(list, i);
        second_node = node_at(list, j);
    }
    first_node->payload = second;
    second_node->payload = first;
    return 1;
}

int l_sort(int handle) {
    if (l_empty(handle)) return 1;
    int count = l_count(handle);
    bool exchanged = true;
    while (exchanged) {
        exchanged = false;
        for (int i = 1; i < count; ++i) {
            const void* first = l_get(handle, i - 1);
            const void* second = l_get(handle, i);
            if (first == nullptr || second == nullptr) return 0;
            if (std::strcmp(static_cast<const char*>(first), static_cast<const char*>(second)) > 0) {
                l_swap(handle, i - 1, i);
                exchanged = true;
            }
        }
    }
    return 1;
}

int l_error(int operation, int handle) {
    // Made up here and handed whole to the writer the program set: the
    // store sits below the output.
    char line[64];
    std::size_t used = 0;
    const auto put = [&](const char* text) {
        const std::size_t length = std::strlen(text);
        std::memcpy(line + used, text, length);
        used += length;
    };
    put("CRITICAL LIST ERROR [");
    if (operation >= 0 && operation <= 2) put(g_error_names[operation]);
    put("on handle [");
    used = static_cast<std::size_t>(std::to_chars(line + used, line + sizeof line, handle).ptr - line);
    put("]");
    if (l_table.error_writer.write != nullptr) l_table.error_writer.write(l_table.error_writer.context, std::string_view(line, used));
    return 0;
}

ListErrorWriter l_set_error_writer(ListErrorWriter writer) {
    const ListErrorWriter replaced = l_table.error_writer;
    l_table.error_writer = writer;
    return replaced;
}
