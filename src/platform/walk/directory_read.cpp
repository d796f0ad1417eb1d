// Directories read whole with getdents64, names sorted by byte value.
#include "platform/walk/directory_read.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/system_text.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

}  // namespace

bool read_directory_names(int fd, ReadBuffer& buffer, std::string& names, std::vector<ItemRecord>& items) {
    if (buffer.size == 0) {
        buffer.data.reset(new char[buffer.first_bytes]);
        buffer.size = buffer.first_bytes;
    }
    const std::size_t full_size = buffer.full_bytes;
    for (;;) {
        const long got = syscall(SYS_getdents64, fd, buffer.data.get(), buffer.size);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        const bool grow = buffer.size < full_size && static_cast<std::size_t>(got) > buffer.size / 2;
        long position = 0;
        while (position < got) {
            const Dirent64* entry = reinterpret_cast<const Dirent64*>(buffer.data.get() + position);
            position += entry->d_reclen;
            const std::size_t length = strnlen(entry->d_name, 256);
            if (length == 0 || length > 255) continue;
            ItemRecord record{};
            record.name_offset = static_cast<uint32_t>(names.size());
            record.name_length = static_cast<uint8_t>(length);
            record.kind = entry->d_type;
            names.append(entry->d_name, length + 1);
            items.push_back(record);
        }
        if (names.size() > 0xF0000000u) {  // offsets are 32 bits
            errno = EOVERFLOW;
            return false;
        }
        if (grow) {
            // Without memory for more, the small buffer only costs reads.
            if (char* larger = new (std::nothrow) char[full_size]) {
                buffer.data.reset(larger);
                buffer.size = full_size;
            }
        }
    }
}

// Each name's first eight bytes, as one number, decide most comparisons.
// The keys carry all a read gives (name and kind), so the items go before
// the blocks are made: a million-item directory peaks 24 MB lower.
void sort_into_blocks(std::string& names_arena, std::vector<ItemRecord>& items, std::vector<ItemBlock>& blocks) {
    struct Key {
        uint64_t prefix;
        uint32_t name_offset;
        uint8_t name_length;
        uint8_t kind;
    };
    const char* names = names_arena.data();
    std::vector<Key> keys(items.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const ItemRecord& item = items[i];
        keys[i] = {name_prefix_key(names + item.name_offset, false), item.name_offset, item.name_length, item.kind};
    }
    std::vector<ItemRecord>().swap(items);
    std::sort(keys.begin(), keys.end(), [names](const Key& a, const Key& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return std::strcmp(names + a.name_offset, names + b.name_offset) < 0;
    });
    blocks.clear();
    blocks.reserve((keys.size() + k_block_items - 1) / k_block_items);
    for (std::size_t first = 0; first < keys.size(); first += k_block_items) {
        const std::size_t count = std::min(k_block_items, keys.size() - first);
        std::size_t bytes = 0;
        for (std::size_t k = first; k < first + count; ++k) bytes += keys[k].name_length + 1u;
        ItemBlock block;
        block.items.reset(new ItemRecord[count]());
        block.names.reset(new char[bytes]);
        std::size_t used = 0;
        for (std::size_t k = first; k < first + count; ++k) {
            // The names lie in read order: fetch a few ahead.
            constexpr std::size_t k_prefetch_distance = 16;
            if (k + k_prefetch_distance < keys.size())
                __builtin_prefetch(names + keys[k + k_prefetch_distance].name_offset);
            const Key& key = keys[k];
            std::memcpy(block.names.get() + used, names + key.name_offset, key.name_length + 1u);
            ItemRecord& record = block.items[k - first];
            record.name_offset = static_cast<uint32_t>(used);
            record.name_length = key.name_length;
            record.kind = key.kind;
            used += key.name_length + 1u;
        }
        blocks.push_back(std::move(block));
    }
    std::string().swap(names_arena);
}

bool item_read_as_directory(const ItemRecord& item) { return item.kind == DT_DIR; }

bool item_may_be_directory(const ItemRecord& item) { return item.kind == DT_DIR || item.kind == DT_UNKNOWN; }

