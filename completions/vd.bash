# bash completion for vd                                   -*- shell-script -*-
#
# vd's options are letters, which may be combined (-rbp) and given in either
# case; --help and --version are its only long options. The first plain
# argument is the directory to list. Later ones are wildcards matched in
# that directory, not paths here, so nothing is offered for them.

# The options, each followed by its meaning.
_vd_option_table=(
    -b 'brief lines: name, size and extended-attribute size only'
    -r 'recurse into every subdirectory, each under its own header'
    -p 'no pause after each screenful'
    '-?' 'the banner and the help screen'
    -sn 'unsorted: the order the directory search delivers (byte order of names)'
    -st 'sort by time, oldest first'
    -ss 'sort by size, smallest first, then by name'
    -sx 'sort by extension (from the first .), files without one first'
    -x 'find programs'
    -g 'find graphic images'
    -a 'find archives'
    -t 'find text files'
    -u 'select by the wildcards given only (with none given, only directories are listed)'
    --help 'the banner and the help screen, as -? shows it'
    --version 'the version line, vd and its version'
)

# Sets _vd_names and _vd_meanings to the options that the word $1 may grow
# into: those it begins (all of them after a lone -, the sort pairs after
# -s), and, after a word of letters, that word with one more letter. A pair
# is offered only at the start of a word: vd reads the single letters behind
# the last pair, so a pair after letters would drop them.
_vd_candidates()
{
    local word=$1 lower=${1,,} i name letters
    _vd_names=() _vd_meanings=()
    for ((i = 0; i < ${#_vd_option_table[@]}; i += 2)); do
        name=${_vd_option_table[i]}
        if [[ $name == "$lower"* ]]; then
            name=$word${name:${#word}}
        elif [[ $word != - && $lower =~ ^-(s[ntsx])?[brpxgatu]*$ && $name == -[brpxgatu] ]]; then
            letters=${lower#-}
            letters=${letters#s[ntsx]}
            [[ $letters == *"${name:1}"* ]] && continue
            name=$word${name:1}
        else
            continue
        fi
        _vd_names+=("$name")
        _vd_meanings+=("${_vd_option_table[i + 1]}")
    done
}

_vd()
{
    local cur=${COMP_WORDS[COMP_CWORD]} i
    COMPREPLY=()

    if [[ $cur == -* ]]; then
        _vd_candidates "$cur"
        if ((${#_vd_names[@]} > 1)) && [[ ${COMP_TYPE-} == 63 || ${COMP_TYPE-} == 33 ]]; then
            # Bash is listing the choices, not inserting one: show each with
            # its meaning. The lines differ right after the word typed, so
            # nothing of a meaning can be inserted.
            for i in "${!_vd_names[@]}"; do
                COMPREPLY+=("$(printf '%-9s %s' "${_vd_names[i]}" "${_vd_meanings[i]}")")
            done
        else
            # -? goes in quoted: bare, it is a glob for the shell.
            COMPREPLY=("${_vd_names[@]//\?/\\?}")
        fi
        return 0
    fi

    # Options may stand anywhere, so only plain words before this one count.
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -* ]] || return 0
    done
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -d -- "$cur"))
}
complete -F _vd vd
