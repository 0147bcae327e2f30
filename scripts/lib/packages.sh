# kn_require_packages PKG...: installs the Debian packages that are missing when running as root
# (as CI does); otherwise stops with the one install line to run.
kn_require_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Install them first:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q "${missing[@]}" >&2 ||
        { apt-get update -q >&2 && apt-get install -y -q "${missing[@]}" >&2; }
}

# kn_preset NAME: configures, builds and tests one CMake preset.
kn_preset() {
    echo "==== $1" >&2
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$(nproc)" >/dev/null
    ctest --preset "$1"
}
