// The shells' completions of vd (completions/): each shell runs its own
// completion, without a terminal, on a table of command lines typed in a
// small tree, and what it offers is compared with what vd takes there. The
// options are the README's options table, each shown with its meaning as
// the table gives it. A shell that is not installed is skipped.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// One word a shell offers, and the line its list shows for it.
struct Offer {
    std::string word;
    std::string shown;
};

std::string program_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string completion_file(const std::string& name) { return std::string(VD_SOURCE_DIR) + "/completions/" + name; }

// Runs a shell's command line; its standard output, with a failure noted
// when it does not end with status 0.
std::string run_shell(const std::string& shell, const std::vector<std::string>& arguments, const std::string& dir) {
    const test::RunResult run = test::run_vd(arguments, dir, 30, shell);
    EXPECT_EQ(run.status, 0) << shell << " failed: " << run.err;
    EXPECT_EQ(run.err, "") << shell;
    return run.out;
}

// Bash: the function that `complete -p vd` names, called as bash calls it,
// once as it completes (the words go in) and once as it lists the choices.
std::vector<Offer> bash_offers(const std::string& bash, const std::string& line, const std::string& dir) {
    std::vector<std::string> words;
    std::stringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    if (line.back() == ' ') words.push_back("");
    std::string list;
    for (const std::string& word : words) list += quoted(word) + " ";
    const std::string script =
        "if [ -r /usr/share/bash-completion/bash_completion ]; then . /usr/share/bash-completion/bash_completion; fi\n"
        ". " + quoted(completion_file("vd.bash")) + " || exit 3\n"
        "registered=$(complete -p vd) || exit 4\n"
        "fn=${registered#*-F }; fn=${fn%% *}\n"
        "COMP_WORDS=(" + list + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "COMP_LINE=" + quoted(line) + "; COMP_POINT=${#COMP_LINE}\n"
        "for COMP_TYPE in 9 63; do\n"
        "  COMPREPLY=()\n"
        "  \"$fn\" vd \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
        "  echo \"== $COMP_TYPE\"; printf '%s\\n' \"${COMPREPLY[@]}\"\n"
        "done\n";
    const std::vector<std::string> out = lines_of(run_shell(bash, {"-c", script}, dir));
    std::vector<std::string> inserted;
    std::vector<std::string> listed;
    std::vector<std::string>* into = nullptr;
    for (const std::string& text : out) {
        if (text == "== 9") into = &inserted;
        else if (text == "== 63") into = &listed;
        else if (into != nullptr && !text.empty()) into->push_back(text);
    }
    EXPECT_EQ(inserted.size(), listed.size()) << "the list and the words differ";
    std::vector<Offer> offers;
    for (std::size_t i = 0; i < inserted.size(); ++i)
        offers.push_back({inserted[i], i < listed.size() ? listed[i] : ""});
    return offers;
}

// Zsh: an interactive zsh on a pseudo-terminal of its own (zpty) is typed
// the line and a Tab; compadd, wrapped, writes each match that it adds and
// the line its list shows for it into a file.
const char k_zsh_driver[] = R"ZSH(
zmodload zsh/zpty || exit 3
local dir=$1 out=$2 line=$3
cat > $out.setup <<SETUP
PS1='' RPS1=''
# Wide enough that no meaning is cut to fit the list.
stty columns 250
fpath=(${(q)dir} \$fpath)
autoload -Uz compinit && compinit -u -D
zstyle ':completion:*' list-grouped false
bindkey '^I' complete-word
compadd() {
  if (( \${@[(I)-[OAD]]} )); then builtin compadd "\$@"; return; fi
  local -a vd_hits vd_shown
  builtin compadd -O vd_hits "\$@"
  local i=\${@[(i)-d]}
  if (( i < \$# )); then vd_shown=("\${(@P)\${@[i+1]}}"); fi
  for i in {1..\$#vd_hits}; do
    print -r -- "\$vd_hits[i]"\$'\t'"\${vd_shown[i]}" >> ${(q)out}
  done
  builtin compadd "\$@"
}
vd_done() { print -r -- done > ${(q)out}.done }
comppostfuncs=(vd_done)
SETUP
zpty vdc zsh -f -i
zpty -w vdc "source ${(q)out}.setup"
zpty -w -n vdc "$line"$'\t'
local n
for n in {1..400}; do
  [[ -e $out.done ]] && break
  sleep 0.05
done
zpty -d vdc
[[ -e $out.done ]] || { print -u2 "the completion did not finish"; exit 4 }
[[ -e $out ]] && cat $out
exit 0
)ZSH";

std::vector<Offer> zsh_offers(const std::string& zsh, const std::string& line, const std::string& dir) {
    test::TempTree scratch;
    scratch.file("drive.zsh", k_zsh_driver);
    std::vector<Offer> offers;
    for (const std::string& text : lines_of(run_shell(
             zsh, {"-f", scratch.path("drive.zsh"), std::string(VD_SOURCE_DIR) + "/completions", scratch.path("out"), line},
             dir))) {
        const std::size_t tab = text.find('\t');
        offers.push_back({text.substr(0, tab), tab == std::string::npos ? "" : text.substr(tab + 1)});
    }
    return offers;
}

// Fish: complete -C, which prints each word and its description.
std::vector<Offer> fish_offers(const std::string& fish, const std::string& line, const std::string& dir) {
    std::vector<Offer> offers;
    for (const std::string& text :
         lines_of(run_shell(fish, {"--no-config", "-c", "source $argv[1]; and complete -C -- $argv[2]",
                                   completion_file("vd.fish"), line},
                            dir))) {
        offers.push_back({text.substr(0, text.find('\t')), text});
    }
    return offers;
}

// The word as vd gets it: the shell's quoting and a directory's slash off.
std::string as_typed(std::string word) {
    std::string plain;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '\\' && i + 1 < word.size()) ++i;
        plain += word[i];
    }
    if (plain.size() > 1 && plain.back() == '/') plain.pop_back();
    return plain;
}

// The README's options table: each option and its meaning, backquotes off.
std::vector<std::pair<std::string, std::string>> readme_options() {
    std::vector<std::pair<std::string, std::string>> options;
    for (const std::string& row : lines_of(test::source_file("README.md"))) {
        if (row.rfind("| `-", 0) != 0) continue;
        std::vector<std::string> cells;
        std::stringstream in(row.substr(1));
        for (std::string cell; std::getline(in, cell, '|');) {
            std::string plain;
            for (char c : cell)
                if (c != '`') plain += c;
            cells.push_back(plain.substr(plain.find_first_not_of(' '), plain.find_last_not_of(' ') -
                                                                           plain.find_first_not_of(' ') + 1));
        }
        if (cells.size() >= 2) options.emplace_back(cells[0], cells[1]);
    }
    return options;
}

struct Case {
    const char* line;                 // typed, the cursor at its end
    std::set<std::string> words;      // offered, as vd would get them
    bool every_option = false;        // and every option of the README
};

const Case k_cases[] = {
    {"vd -", {"--help", "--version"}, true},
    {"vd -s", {"-sn", "-st", "-ss", "-sx"}},
    // Either case is vd's, and the word keeps the case it was typed in.
    {"vd -S", {"-Sn", "-St", "-Ss", "-Sx"}},
    {"vd --", {"--help", "--version"}},
    {"vd --ver", {"--version"}},
    {"vd -?", {"-?"}},
    // Letters combine: one more that the word does not hold yet.
    {"vd -rb", {"-rbp", "-rbx", "-rbg", "-rba", "-rbt", "-rbu"}},
    {"vd -R", {"-R", "-Rb", "-Rp", "-Rx", "-Rg", "-Ra", "-Rt", "-Ru"}},
    {"vd -stb", {"-stbr", "-stbp", "-stbx", "-stbg", "-stba", "-stbt", "-stbu"}},
    // vd reads letters only behind the last sort pair: no pair after them.
    {"vd -rs", {}},
    // The first plain argument is the directory: directories only.
    {"vd a", {"alpha", "also dir"}},
    {"vd ", {"alpha", "also dir", "beta"}},
    {"vd -p -r b", {"beta"}},
    // Later ones are wildcards to match in the listed directory.
    {"vd alpha a", {}},
    {"vd alpha --h", {"--help"}},
};

using Completer = std::vector<Offer> (*)(const std::string&, const std::string&, const std::string&);

void check_shell(const char* name, Completer complete) {
    const std::string shell = program_path(name);
    if (shell.empty()) GTEST_SKIP() << name << " is not installed (apt-get install " << name << ")";
    const auto options = readme_options();
    ASSERT_GE(options.size(), 13u) << "the README's options table was not found";

    test::TempTree tree;
    tree.dir("alpha");
    tree.dir("also dir");
    tree.dir("beta");
    tree.file("afile.txt");

    for (const Case& c : k_cases) {
        SCOPED_TRACE(std::string(name) + ": " + c.line);
        const std::vector<Offer> offers = complete(shell, c.line, tree.root);
        std::set<std::string> words;
        for (const Offer& offer : offers) words.insert(as_typed(offer.word));
        std::set<std::string> expected = c.words;
        if (c.every_option)
            for (const auto& [option, meaning] : options) expected.insert(option);
        EXPECT_EQ(words, expected);
        if (!c.every_option) continue;
        // Each option is listed with its meaning.
        for (const auto& [option, meaning] : options) {
            bool shown = false;
            for (const Offer& offer : offers)
                if (as_typed(offer.word) == option) shown = offer.shown.find(meaning) != std::string::npos;
            EXPECT_TRUE(shown) << option << " is not listed with \"" << meaning << "\"";
        }
    }
}

TEST(Completion, Bash) { check_shell("bash", bash_offers); }

TEST(Completion, Zsh) { check_shell("zsh", zsh_offers); }

TEST(Completion, Fish) { check_shell("fish", fish_offers); }

// A bare -? is a glob to bash: the word that goes in is quoted.
TEST(Completion, BashQuotesTheHelpOption) {
    const std::string bash = program_path("bash");
    if (bash.empty()) GTEST_SKIP() << "bash is not installed";
    test::TempTree tree;
    const std::vector<Offer> offers = bash_offers(bash, "vd -?", tree.root);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].word, "-\\?");
}

}  // namespace
