# The completion every host shares; kn_install_completion (cmake/KNHost.cmake) puts it before a
# host's own script, so that each installed script stands alone.

# Completes the word $1 as a comma-separated list of digest names, the names already given
# kept, the last one completed; $2 adds words beside the digests ("none").
_kn_complete_digests() {
    local cur=$1 done= last=$1
    if [[ $cur == *,* ]]; then
        done=${cur%,*},
        last=${cur##*,}
    fi
    mapfile -t COMPREPLY < <(compgen -P "$done" -W "md5 sha1 sha224 sha256 sha384 sha512
        sha3-256 blake2b-512 xxh128 $2" -- "$last")
    compopt -o nospace 2>/dev/null
    return 0
}

# Completes the word under the cursor as one of the options in $1, as a file, or not at all
# after an option of $2 (its value is a number or a name); after an option of $3 it is a file.
# After "--" every word is a file.
_kn_complete_host() {
    local options=$1 numbers=$2 files=$3
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} i
    # "--from=LIST": bash splits the word at '=', so the option stands two words back.
    if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == = ]]; then
        cur=
    fi
    COMPREPLY=()
    if [[ " $numbers " == *" $prev "* ]]; then
        return 0
    fi
    if [[ " $files " == *" $prev "* ]]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
    fi
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return 0
        fi
    done
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
}
