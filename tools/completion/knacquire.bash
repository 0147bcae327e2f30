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
            _kn_complete_digests "$cur" none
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
