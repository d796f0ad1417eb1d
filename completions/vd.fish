# fish completion for vd. Its options are letters, which may be combined
# (-rbp) and given in either case; --help and --version are its only long
# options. The first plain argument is the directory to list; later ones are
# wildcards matched in that directory, so no file here is offered for them.

# Prints the options that the word being typed may grow into, each with a
# tab and its meaning: those it begins (all after a lone -, the sort pairs
# after -s) and, after a word of letters, that word with one more letter. A
# pair is offered only at the start of a word: vd reads the single letters
# behind the last pair, so a pair after letters would drop them.
function __fish_vd_options
    set -l word (commandline -ct)
    set -l lower (string lower -- $word)
    set -l table \
        -b 'brief lines: name, size and extended-attribute size only' \
        -r 'recurse into every subdirectory, each under its own header' \
        -p 'no pause after each screenful' \
        '-?' 'the banner and the help screen' \
        -sn 'unsorted: the order the directory search delivers (byte order of names)' \
        -st 'sort by time, oldest first' \
        -ss 'sort by size, smallest first, then by name' \
        -sx 'sort by extension (from the first .), files without one first' \
        -x 'find programs' \
        -g 'find graphic images' \
        -a 'find archives' \
        -t 'find text files' \
        -u 'select by the wildcards given only (with none given, only directories are listed)' \
        --help 'the banner and the help screen, as -? shows it' \
        --version 'the version line, vd and its version'
    set -l letters_word (string match -r -- '^-(?:s[ntsx])?([brpxgatu]*)$' $lower)
    for i in (seq 1 2 (count $table))
        set -l name $table[$i]
        set -l meaning $table[(math $i + 1)]
        if test "x"(string sub -l (string length -- $lower) -- $name) = "x$lower"
            printf '%s\t%s\n' $word(string sub -s (math (string length -- $word) + 1) -- $name) $meaning
        else if test (count $letters_word) -eq 2; and test "x$word" != x-
            and string match -qr -- '^-[brpxgatu]$' $name
            and not string match -q -- "*"(string sub -s 2 -- $name)"*" $letters_word[2]
            printf '%s\t%s\n' $word(string sub -s 2 -- $name) $meaning
        end
    end
end

# True while no plain argument stands before the word being typed: options
# may stand anywhere, so only plain words count.
function __fish_vd_wants_directory
    set -l words (commandline -opc)
    set -e words[1]
    for word in $words
        string match -q -- '-*' $word; or return 1
    end
    return 0
end

complete -c vd -f
complete -c vd -n 'string match -q -- "-*" (commandline -ct)' -a '(__fish_vd_options)'
complete -c vd -n 'not string match -q -- "-*" (commandline -ct); and __fish_vd_wants_directory' \
    -a '(__fish_complete_directories (commandline -ct))'
