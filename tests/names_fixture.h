// A directory of names beyond ASCII: accents, wide characters, combining
// marks, names at the edge of the 25-column field, C1 controls and bytes
// that are no UTF-8 at all. The golden tests list it through a pipe, the
// pseudo-terminal tests on UTF-8 and other terminals.
#pragma once

#include <string>
#include <vector>

#include "test_support.h"

namespace test {

/// One item of the names tree.
struct NamedItem {
    std::string name;     ///< the bytes on disk
    std::string on_utf8;  ///< how a UTF-8 terminal is sent it
    int columns;          ///< display columns there
};

/// The subdirectory: 36 wide characters, 72 columns, 108 bytes.
inline std::string wide_directory_name() {
    std::string name;
    for (int i = 0; i < 6; ++i) name += "ディレクトリ";
    return name;
}

/// The files of the names tree, with what a UTF-8 terminal shows.
inline const std::vector<NamedItem>& named_files() {
    static const std::vector<NamedItem> items = {
        {"plain.txt", "plain.txt", 9},
        {"café.txt", "café.txt", 8},
        {"naïve_résumé.doc", "naïve_résumé.doc", 16},
        {"日本語のファイル.txt", "日本語のファイル.txt", 20},
        {"e\xcc\x81" "cole.txt", "e\xcc\x81" "cole.txt", 9},                   // e and a combining acute
        {"éabcdefghijklmnopqrstuvwx", "éabcdefghijklmnopqrstuvwx", 25},    // 26 bytes
        {"éabcdefghijklmnopqrstuvwxy", "éabcdefghijklmnopqrstuvwxy", 26},  // 27 bytes
        {"表示幅を数える長い名前.txt", "表示幅を数える長い名前.txt", 26},
        {"csi\x9b" "31m.txt", "csi?31m.txt", 11},                               // raw C1 byte
        {"csi\xc2\x9b" "32m.txt", "csi?32m.txt", 11},                           // U+009B
        {"bad\xff\xfe.txt", "bad??.txt", 9},
        {"cut\xe6\x97.txt", "cut??.txt", 9},                                    // a character cut short
        {"prüfung.exe", "prüfung.exe", 11},
    };
    return items;
}

/// Builds the tree under root/names, every time pinned.
inline void make_names_tree(const TempTree& tree) {
    const time_t when = utc(2024, 5, 6, 7, 8, 10);
    tree.dir("names");
    int size = 1;
    for (const NamedItem& item : named_files()) {
        const std::string path = "names/" + item.name;
        tree.file(path, std::string(static_cast<std::size_t>(size), 'n'),
                  item.name.ends_with(".exe") ? 0755 : 0644);
        tree.mtime(path, when);
        size *= 3;
    }
    const std::string sub = "names/" + wide_directory_name();
    tree.dir(sub);
    tree.file(sub + "/ü.txt", "u");
    tree.mtime(sub + "/ü.txt", when);
    tree.mtime(sub, when);
    tree.mtime("names", when);
}

}  // namespace test
