# kn_require_packages PKG...: installs the Debian packages that are missing when running as root
# (as CI does); otherwise stops with the one install line to run. It says what it installs, and
# upgrades no installed package it was not asked for where apt can avoid it (--no-upgrade); a
# package that must change for the new ones to install is named on one line before it changes.
kn_require_packages() {
    local missing
    missing=$(kn_missing_packages "$@")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Install them first:" >&2
        echo "  sudo apt-get install -y --no-upgrade $missing" >&2
        exit 1
    fi
    # shellcheck disable=SC2086 # package names hold no spaces
    kn_apt_install $missing || exit 1
}

# kn_want_packages PKG...: as kn_require_packages, for packages a script does without (it leaves
# out what needs them): when they cannot be installed it says so and goes on.
kn_want_packages() {
    local missing
    missing=$(kn_missing_packages "$@")
    [ -z "$missing" ] && return 0
    # shellcheck disable=SC2086
    if [ "$(id -u)" -ne 0 ] || ! kn_apt_install $missing; then
        echo "Going on without $missing (to have them: sudo apt-get install -y --no-upgrade" \
            "$missing)" >&2
    fi
    return 0
}

# kn_missing_packages PKG...: prints, on one line, those of the packages not installed.
kn_missing_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    echo "${missing[*]}"
}

# kn_apt_install PKG...: installs the packages with apt-get, first simulating the install to say
# which packages come with them and which installed ones change. Lists too old to name the
# packages, or to fetch them, are updated once.
kn_apt_install() {
    local attempt plan added changed
    export DEBIAN_FRONTEND=noninteractive
    for attempt in 1 2; do
        if [ "$attempt" -eq 2 ]; then
            echo "Updating the package lists (apt-get update)" >&2
            apt-get update -q >&2 || return 1
        fi
        plan=$(apt-get install -s -q --no-upgrade "$@" 2>&1) || {
            [ "$attempt" -eq 2 ] && { echo "$plan" >&2; return 1; }
            continue
        }
        # A simulated install names each package it unpacks: "Inst name (version ...)" for a
        # new one, "Inst name [installed version] (version ...)" for one that changes.
        added=$(sed -n 's/^Inst \([^ ]*\) (.*/\1/p' <<<"$plan" | tr '\n' ' ')
        changed=$(sed -n 's/^Inst \([^ ]*\) \[.*/\1/p' <<<"$plan" | tr '\n' ' ')
        echo "Installing $* (new packages: ${added% })" >&2
        if [ -n "$changed" ]; then
            echo "Upgrading, as the new packages need it: ${changed% }" >&2
        fi
        apt-get install -y -q --no-upgrade "$@" >&2 && return 0
    done
    return 1
}

# kn_preset NAME: configures, builds and tests one CMake preset.
kn_preset() {
    echo "==== $1" >&2
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$(nproc)" >/dev/null
    ctest --preset "$1"
}
