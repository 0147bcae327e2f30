# bash completion for knacquire                                    -*- shell-script -*-
# The host's part: installed as share/bash-completion/completions/knacquire after the shared part
# (common.bash). bash-completion loads it on first use; or source it from ~/.bashrc.

_knacquire() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == = ]]; then
        cur=
    fi
    case $prev in
        -d | --digest)
            # A list: the names already given stay, the last one is completed.
            local done= last=$cur
            if [[ $cur == *,* ]]; then
                done=${cur%,*},
                last=${cur##*,}
            fi
            mapfile -t COMPREPLY < <(compgen -P "$done" -W "md5 sha1 sha224 sha256 sha384 sha512
                sha3-256 blake2b-512 xxh128 none" -- "$last")
            compopt -o nospace 2>/dev/null
            return 0
            ;;
        --scheme)
            mapfile -t COMPREPLY < <(compgen -W "000 001 aa split" -- "$cur")
            return 0
            ;;
    esac
    _kn_complete_host \
        "--segment-size --scheme -d --digest --window --window-log --log --json --map --retries
         --allow-bad --sector-size --single --verify --verify-source --resume --version --help" \
        "--segment-size --window --retries --sector-size" \
        "--window-log --log --map --resume"
}

complete -o filenames -F _knacquire knacquire
