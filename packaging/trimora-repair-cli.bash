# bash completion for trimora-repair-cli                   -*- shell-script -*-
#
# The options come from the program's own --help, so an option added there
# completes without a change here. An option's argument is completed by the
# name --help gives it: FILE is a file name; any other (a number, say) is left
# to the user.

# Prints the name of the argument that option $2 of program $1 takes, if any.
_comp_trimora_repair_cli_argument()
{
    local line short long name
    local pattern='^[[:blank:]]+(-[[:alnum:]])?(,[[:blank:]]*)?(--[[:alnum:]-]+)?[[:blank:]=]([A-Z][A-Z_]*)([[:blank:]]|$)'
    while IFS= read -r line; do
        [[ $line =~ $pattern ]] || continue
        short=${BASH_REMATCH[1]} long=${BASH_REMATCH[3]} name=${BASH_REMATCH[4]}
        if [[ $2 == "$short" || $2 == "$long" ]]; then
            printf '%s\n' "$name"
            return
        fi
    done < <(LC_ALL=C "$1" --help 2>/dev/null)
}

_comp_trimora_repair_cli()
{
    # .ppt, .pps and .pot in any case (_filedir adds only an all-capitals form).
    local decks='@([pP][pP][tTsS]|[pP][oO][tT])'
    local cur prev words cword split
    _init_completion -s || return

    # After "--" every word is a path.
    local i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            _filedir "$decks"
            return
        fi
    done

    if [[ $prev == -* ]]; then
        case $(_comp_trimora_repair_cli_argument "$1" "$prev") in
            FILE)
                _filedir
                return
                ;;
            ?*)
                return
                ;;
        esac
    fi
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '$(_parse_help "$1")' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi

    # Presentations, and folders to look into (or to search with -r).
    _filedir "$decks"
} &&
    complete -F _comp_trimora_repair_cli trimora-repair-cli

# ex: filetype=sh
