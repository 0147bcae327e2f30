# bash completion for knverify                                     -*- shell-script -*-
# The host's part: installed as share/bash-completion/completions/knverify after the shared part
# (common.bash). bash-completion loads it on first use; or source it from ~/.bashrc.

_knverify() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == = ]]; then
        cur=
    fi
    case $prev in
        -d | --digest)
            _kn_complete_digests "$cur"
            return 0
            ;;
        --format)
            mapfile -t COMPREPLY < <(compgen -W "text sum json" -- "$cur")
            return 0
            ;;
    esac
    _kn_complete_host \
        "-d --digest --expect --check --window --window-log --check-windows --partition --offset
         --length --sector-size --format --json --name --single --from -0 --allow-gaps
         --allow-short --strict --version --help" \
        "--expect --window --partition --offset --length --sector-size --name" \
        "--check --window-log --check-windows --from"
}

complete -o filenames -F _knverify knverify
