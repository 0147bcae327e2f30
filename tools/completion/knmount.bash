# bash completion for knmount                                      -*- shell-script -*-
# The host's part: installed as share/bash-completion/completions/knmount after the shared part
# (common.bash). bash-completion loads it on first use; or source it from ~/.bashrc.

# The mount options FUSE takes from -o (mount.fuse3(8)), and knmount's own.
_knmount_fuse_options="allow_other allow_root auto_unmount default_permissions fsname= subtype=
    max_read= max_threads= max_idle_threads= blkdev blksize= noatime"

_knmount() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    if [[ $prev == -o ]]; then
        # A list: complete the option after the last comma.
        local head=${cur%,*} last=${cur##*,} option
        [[ $cur == *,* ]] || head=
        COMPREPLY=()
        for option in $(compgen -W "$_knmount_fuse_options" -- "$last"); do
            COMPREPLY+=("${head:+$head,}$option")
        done
        compopt -o nospace 2>/dev/null
        return 0
    fi
    if [[ $prev == --name ]]; then
        COMPREPLY=()
        return 0
    fi
    _kn_complete_host \
        "--single --name --no-partitions -f -s -d -o --from -0 --allow-gaps --allow-short --strict
         --version --help" \
        "--name" \
        "--from"
}

complete -o filenames -F _knmount knmount
