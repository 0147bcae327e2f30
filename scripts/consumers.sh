#!/usr/bin/env bash
# Installs the library into a scratch prefix, moves that prefix elsewhere, and uses it from there
# the ways a C project does: a C99 program built with pkg-config, the same program and a C++ one
# built by a CMake project with find_package(KN_Tool <major>.0), knview from bin/, the manual
# pages from share/man, and the .deb and .tar.gz from CPack. x86_64 only. The version is read
# from the header, its one place.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

kn_require_packages cmake make gcc g++ pkg-config binutils dpkg-dev doxygen man-db groff-base

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build=build/consumers
fail() { echo "consumers: $*" >&2; exit 1; }
step() { echo "==== consumers: $*" >&2; }

version=$(sed -n 's/^#define KN_TOOL_VERSION_STRING "\([0-9.]*\)".*/\1/p' include/KN_Tool.h)
major=${version%%.*}
[ -n "$version" ] || fail "no KN_TOOL_VERSION_STRING in include/KN_Tool.h"

step "build and install into a scratch prefix"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
cmake --install "$build" --prefix "$work/prefix" >/dev/null
mv "$work/prefix" "$work/moved"  # nothing may depend on where the tree was installed
prefix=$work/moved

step "installed layout"
for file in include/KN_Tool.h "lib/libKN_Tool.so.$version" lib/pkgconfig/KN_Tool.pc \
    lib/cmake/KN_Tool/KN_ToolConfig.cmake lib/cmake/KN_Tool/KN_ToolConfigVersion.cmake bin/knview \
    share/man/man1/knview.1 share/man/man3/KN_Tool.3 share/man/man3/KN_Tool.h.3 \
    share/man/man3/KNFileStreamOpen.3 share/man/man3/KNFileStreamReadAt.3 \
    share/bash-completion/completions/knview; do
    [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ "$(readlink "$prefix/lib/libKN_Tool.so")" = "libKN_Tool.so.$major" ] ||
    fail "libKN_Tool.so -> libKN_Tool.so.$major missing"
[ "$(readlink "$prefix/lib/libKN_Tool.so.$major")" = "libKN_Tool.so.$version" ] ||
    fail "libKN_Tool.so.$major -> libKN_Tool.so.$version missing"
readelf -d "$prefix/lib/libKN_Tool.so.$version" | grep -q "SONAME.*\[libKN_Tool\.so\.$major\]" ||
    fail "SONAME is not libKN_Tool.so.$major"

bash --norc --noprofile -c ". '$prefix/share/bash-completion/completions/knview' &&
    complete -p knview" >/dev/null || fail "the installed completion of knview does not load"

# knverify is built wherever libcrypto is found, with its manual page and completion.
have_knverify=0
if pkg-config --exists libcrypto; then
    have_knverify=1
    for file in bin/knverify share/man/man1/knverify.1 share/bash-completion/completions/knverify; do
        [ -f "$prefix/$file" ] || fail "$file is not installed"
    done
    bash --norc --noprofile -c ". '$prefix/share/bash-completion/completions/knverify' &&
        complete -p knverify" >/dev/null || fail "the installed completion of knverify does not load"
    # knacquire stands on the same digests.
    for file in bin/knacquire share/man/man1/knacquire.1 share/bash-completion/completions/knacquire; do
        [ -f "$prefix/$file" ] || fail "$file is not installed"
    done
fi

step "C99 program built with pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion KN_Tool)" = "$version" ] || fail "pkg-config does not report version $version"
mkdir "$work/data-pc"
# shellcheck disable=SC2046  # the flags are meant to split into words
"${CC:-cc}" -std=c99 -Wall -Wextra -Werror -pedantic tests/install/consumer.c \
    $(pkg-config --cflags --libs KN_Tool) -o "$work/consumer-pc"
LD_LIBRARY_PATH=$prefix/lib "$work/consumer-pc" "$work/data-pc"

step "C99 and C++ programs built by a CMake project with find_package(KN_Tool $major.0)"
cmake -S tests/install -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DKN_TOOL_MAJOR="$major" \
    >/dev/null
cmake --build "$work/cmake-build" >/dev/null
mkdir "$work/data-cmake"
"$work/cmake-build/consumer_c" "$work/data-cmake"
"$work/cmake-build/consumer_cpp" "$prefix/include/KN_Tool.h"
cmake -S tests/install/newer_major -B "$work/newer-major" -DCMAKE_PREFIX_PATH="$prefix" \
    -DKN_TOOL_MAJOR="$major" >/dev/null

# knview from a bin/ and lib/ tree: the segments "Hello, " and "world!\n" as one stream.
check_knview() {
    local knview=$1 out
    printf 'Hello, ' >"$work/one"
    printf 'world!\n' >"$work/two"
    out=$(env -u LD_LIBRARY_PATH "$knview" --offset 5 --length 4 "$work/one" "$work/two")
    [ "$out" = ", wo" ] || fail "$knview read '$out' instead of ', wo'"
    env -u LD_LIBRARY_PATH "$knview" --info "$work/one" "$work/two" | grep -q '^  total .* 14$' ||
        fail "$knview --info does not report a total of 14"
}

# knverify from a bin/ and lib/ tree: the md5 of "Hello, world!\n" across the two segments.
check_knverify() {
    local knverify=$1 out
    [ "$have_knverify" = 1 ] || return 0
    printf 'Hello, ' >"$work/one"
    printf 'world!\n' >"$work/two"
    out=$(env -u LD_LIBRARY_PATH "$knverify" -d md5 --format=sum "$work/one" "$work/two")
    [ "$out" = "746308829575e17c3331bbcb00c0898b  $work/one" ] ||
        fail "$knverify gave '$out' instead of the md5 of the two segments"
}

# Every manual page under ROOT/share/man renders without a warning, from the directory where man
# resolves the links of the section-3 pages (".so man3/KNToLower.3"), and man finds a page by
# its name there as a reader would.
check_man_pages() {
    local man=$1/share/man page warnings shown count=0
    for page in "$man"/man1/*.1 "$man"/man3/*.3; do
        [ -f "$page" ] || fail "no manual pages under $man"
        page=${page#"$man"/}
        warnings=$(cd "$man" && MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ||
            fail "man -l $page failed: $warnings"
        [ -z "$warnings" ] || fail "man -l $page warns: $warnings"
        [ -n "$(cd "$man" && MANWIDTH=80 man -l "$page" 2>/dev/null)" ] || fail "man -l $page shows nothing"
        count=$((count + 1))
    done
    # Captured first: grep -q leaving early would end man with SIGPIPE, a failure under pipefail.
    shown=$(MANWIDTH=80 man -M "$man" 3 KNFileStreamRead 2>/dev/null) || true
    grep -q 'KNFileStreamRead' <<<"$shown" || fail "man -M $man 3 KNFileStreamRead does not find the page"
    # A function's page is its own: its prototype and its sections, not a pointer elsewhere.
    shown=$(LC_ALL=C MANWIDTH=200 man -M "$man" 3 KNFileStreamReadAt 2>/dev/null) || true
    grep -q 'int64_t KNFileStreamReadAt(const FILES \*stream' <<<"$shown" &&
        grep -q '^RETURN VALUE' <<<"$shown" && grep -q '^ERRORS' <<<"$shown" &&
        grep -q '^EXAMPLE' <<<"$shown" ||
        fail "man -M $man 3 KNFileStreamReadAt does not show the function's own page"
    shown=$(MANWIDTH=80 man -M "$man" 1 knview 2>/dev/null) || true
    grep -q -- '--sector-size' <<<"$shown" || fail "man -M $man 1 knview does not find the page"
    echo "consumers: $count manual pages under $man render" >&2
}

step "knview and the manual pages from the installed tree"
check_knview "$prefix/bin/knview"
check_knverify "$prefix/bin/knverify"
check_man_pages "$prefix"

step "packages from CPack"
(cd "$build" && cpack -B "$work/packages" >/dev/null)
deb=$(echo "$work"/packages/libkn-tool_"$version"_*.deb)
tgz=$work/packages/KN_Tool-$version-Linux.tar.gz
[ -f "$deb" ] && [ -f "$tgz" ] || fail "cpack did not write the .deb and the .tar.gz"
[ "$(dpkg-deb -f "$deb" Package)" = libkn-tool ] || fail "the .deb is not named libkn-tool"
dpkg-deb -x "$deb" "$work/deb"
tar -xzf "$tgz" -C "$work"
for root in "$work/deb/usr" "$work/KN_Tool-$version-Linux"; do
    for file in include/KN_Tool.h lib/libKN_Tool.so "lib/libKN_Tool.so.$major" "lib/libKN_Tool.so.$version" \
        lib/pkgconfig/KN_Tool.pc lib/cmake/KN_Tool/KN_ToolConfig.cmake; do
        [ -e "$root/$file" ] || fail "$file is missing from $root"
    done
    check_knview "$root/bin/knview"
    check_knverify "$root/bin/knverify"
    check_man_pages "$root"
done

echo "Consumers passed." >&2
