// What the walk keeps: the run's class mask and file specifications in a
// form any thread may read.
#include "driver/walk_selection.h"

#include <cstring>

#include "entries/file_entry.h"
#include "entries/wildcard.h"
#include "list/list_store.h"
#include "platform/search_item.h"
#include "platform/system_text.h"

WalkSelection make_walk_selection(const RunState& state) {
    WalkSelection selection;
    selection.class_mask = state.class_mask;
    // Made on the walk's thread, before any search: the copies are what
    // other threads read.
    for (int32_t k = 0; k < l_count(state.pattern_list); ++k) {
        std::string specification = static_cast<const char*>(l_get(state.pattern_list, k));
        // Folded like the names, so *.BAT finds setup.bat; the stored list
        // keeps them as typed.
        fold_letters(specification);
        selection.specifications.push_back(std::move(specification));
    }
    return selection;
}

bool selection_keeps(const void* context, const char* name, std::size_t length, bool is_directory) {
    if (is_directory) return search_item_enters(true, name, length);
    const WalkSelection& selection = *static_cast<const WalkSelection*>(context);
    if (selection.class_mask & CLASS_EVERYTHING) return true;
    char lower[256];
    if (length >= sizeof lower) length = sizeof lower - 1;
    // Copied and folded in one pass over a known length: a search by name
    // asks this of nearly every name it reads.
    for (std::size_t k = 0; k < length; ++k) lower[k] = fold_letter(name[k]);
    lower[length] = '\0';
    // Only a mask with a class in it needs the name's class: a search by
    // specification alone asks this of nearly every name it reads.
    constexpr uint32_t k_file_classes = TYPE_PROGRAM | TYPE_GRAPHIC | TYPE_ARCHIVE | TYPE_TEXT | TYPE_OTHER;
    if (selection.class_mask & k_file_classes) {
        FileEntry probe{};
        probe.name = lower;
        classify_entry(&probe);
        if (static_cast<uint32_t>(probe.type_class) & selection.class_mask) return true;
    }
    if (!(selection.class_mask & CLASS_BY_SPECIFICATION)) return false;
    for (const std::string& specification : selection.specifications) {
        if (wildcard_match(lower, specification.c_str())) return true;
    }
    return false;
}
