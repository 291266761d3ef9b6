# Bash completion for tbltool: its subcommands, each one's options, the values of --format, and
# table names (the NAME.DB files) and folders where a table is asked for (sql's query is typed).

_tbltool_tables() {
    local cur=$1 f
    local IFS=$'\n'
    for f in $(compgen -f -- "$cur"); do
        if [[ -d $f ]]; then
            printf '%s/\n' "$f"
        elif [[ ${f,,} == *.db ]]; then
            printf '%s\n' "${f%.*}"
        fi
    done
}

_tbltool() {
    local cur prev sub i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    local subcommands="sql build dump check stat reindex schema"
    sub=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            sql | build | dump | check | stat | reindex | schema) sub=${COMP_WORDS[i]}; break ;;
        esac
    done
    if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "$subcommands --help --version" -- "$cur"))
        return
    fi
    local options
    case $sub in
        build) options="--csv --schema --index --delimiter --empty --page-size --fill --force --backup --encoding --memory -q --quiet" ;;
        dump) options="--schema --schema-out --index --salvage --lost --format --output --encoding --deleted --bom" ;;
        check) options="--schema --max-findings --format" ;;
        stat) options="--format" ;;
        reindex) options="--schema --page-size --fill --backup --allow-loss --no-indexes" ;;
        schema) options="--csv --index --delimiter" ;;
        sql) options="--format --encoding --output" ;;
    esac
    case $prev in
        --format)
            if [[ $sub == stat ]]; then
                COMPREPLY=($(compgen -W "table json" -- "$cur"))
            elif [[ $sub == check ]]; then
                COMPREPLY=($(compgen -W "text json" -- "$cur"))
            elif [[ $sub == sql ]]; then
                COMPREPLY=($(compgen -W "table csv jsonl" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "csv jsonl sqlite" -- "$cur"))
            fi
            return ;;
        --schema)
            compopt -o filenames 2>/dev/null
            if [[ $sub == dump ]]; then
                COMPREPLY=($(compgen -W "auto raw" -- "$cur") $(compgen -f -- "$cur"))
            else
                COMPREPLY=($(compgen -W "auto" -- "$cur") $(compgen -f -- "$cur"))
            fi
            return ;;
        --csv | --output | --schema-out | --lost)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --encoding)
            COMPREPLY=($(compgen -W "437 850 852 857 860 861 863 865 866" -- "$cur"))
            return ;;
        --delimiter)
            COMPREPLY=($(compgen -W "tab ';' '|' ," -- "$cur"))
            return ;;
        --empty)
            COMPREPLY=($(compgen -W "0" -- "$cur"))
            return ;;
        --page-size | --fill | --memory | --max-findings | --index)
            return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help --version" -- "$cur"))
    else
        compopt -o nospace 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(_tbltool_tables "$cur"))
        local k
        for k in "${!COMPREPLY[@]}"; do
            [[ ${COMPREPLY[k]} != */ ]] && COMPREPLY[k]+=" "
        done
    fi
}

complete -F _tbltool tbltool
