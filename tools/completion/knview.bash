# bash completion for knview                                       -*- shell-script -*-
# The host's part: installed as share/bash-completion/completions/knview after the shared part
# (common.bash). bash-completion loads it on first use; or source it from ~/.bashrc.

_knview() {
    _kn_complete_host \
        "--partition --offset --length --start --sector-size --hex --lock --info --single --from
         -0 --allow-gaps --allow-short --strict --version --help" \
        "--partition --offset --length --start --sector-size" \
        "--from"
}

complete -o filenames -F _knview knview
