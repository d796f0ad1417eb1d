// The table of fake directories that searches serve while tests set one.
#include "platform/host_fakes.h"

namespace {

const std::vector<FakeDirectory>* g_fake_table = nullptr;

}  // namespace

void host_use_fake_directories(const std::vector<FakeDirectory>* table) {
    host_end_search();
    g_fake_table = table;
}

bool fake_directories_in_use() { return g_fake_table != nullptr; }

const FakeDirectory* find_fake_directory(const std::string& key) {
    for (const FakeDirectory& fake : *g_fake_table) {
        if (fake.path == key) return &fake;
    }
    return nullptr;
}
