#!/usr/bin/env bash
# Builds the libraries the Windows launcher links, for 64-bit Windows with Debian's MinGW-w64,
# from Debian's own source packages (their patches applied), as static libraries: zstd,
# OpenSSL, curl (with OpenSSL) and libtorrent-rasterbar, with Debian's Boost headers copied in;
# and Qt's Core, Gui, Widgets and Test as DLLs, in qt/ of the prefix. zlib comes packaged
# (libz-mingw-w64-dev).
#
#   scripts/windows_deps.sh        prints the prefix, building it first when it is missing
#
# The prefix lives in ~/.cache/kestrane/ under a name made of the versions, the compiler and
# RECIPE, so that every later build and CI run on this machine reuses it, and a changed version
# or recipe builds a new one. A run that failed goes on from the first library not yet built. The sources come through an apt configuration of this script's own
# (a deb-src copy of the machine's source list), never changing the machine's.
set -euo pipefail
source "$(dirname "$0")/common.sh"

# Pinned: versions whose files are all on the mirror. (The security update of libzstd,
# 1.5.4+dfsg2-5+deb12u1, lacks its .debian.tar.xz there.)
# Raise it whenever a build step below changes what it makes.
# 2: built without interprocedural register allocation (cmake/mingw-w64.cmake);
# 3: libtorrent with packaging/windows/patches/ applied.
RECIPE=3
SOURCES=(
    libzstd=1.5.4+dfsg2-5
    openssl=3.0.17-1~deb12u2
    curl=7.88.1-10+deb12u15
    libtorrent-rasterbar=2.0.8-1
)
ensure_packages "${WINDOWS_PACKAGES[@]}" libz-mingw-w64-dev libboost1.74-dev dpkg-dev perl make \
    xz-utils

cache="${XDG_CACHE_HOME:-$HOME/.cache}/kestrane"
host=x86_64-w64-mingw32
boost_version="$(dpkg-query -W -f='${Version}' libboost1.74-dev)"
compiler="$($host-g++-posix -dumpfullversion)"
key="$(printf '%s\n' "recipe=$RECIPE" "${SOURCES[@]}" "boost=$boost_version" "gcc=$compiler" |
    sha256sum | cut -c1-16)"
prefix="$cache/mingw-deps-$key"

# ---- Sources -----------------------------------------------------------------------------------
apt_ready=
apt_source() {  # folder package=version... : unpacks Debian's sources (their patches applied)
    if [ -z "$apt_ready" ]; then
        apt_dir="$cache/apt-sources"
        mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" \
            "$apt_dir/cache/archives/partial"
        rm -f "$apt_dir/sources.list.d/"*
        for list in /etc/apt/sources.list.d/*.sources; do
            [ -f "$list" ] || continue
            sed 's/^Types:.*/Types: deb-src/' "$list" \
                > "$apt_dir/sources.list.d/$(basename "$list")"
        done
        if [ -f /etc/apt/sources.list ]; then
            sed -n 's/^deb /deb-src /p' /etc/apt/sources.list \
                > "$apt_dir/sources.list.d/sources.list"
        fi
        apt=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
            -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
            -o APT::Sandbox::User="$(id -un)")
        apt-get "${apt[@]}" update -qq >&2
        apt_ready=1
    fi
    (cd "$1" && shift && apt-get "${apt[@]}" source -qq "$@" >&2)
}

# Header-only libraries the tests use, the same on every system: copied into the prefix without
# changing its key (a newer version simply replaces the header).
HEADERS=(cpp-httplib=0.11.4+ds-1+deb12u1)
headers_done() { [ -f "$prefix/.headers-$(printf '%s' "${HEADERS[*]}" | sha256sum | cut -c1-12)" ]; }
add_headers() {
    local tmp
    tmp="$(mktemp -d)"
    apt_source "$tmp" "${HEADERS[@]}"
    mkdir -p "$prefix/include"
    cp "$tmp"/cpp-httplib-*/httplib.h "$prefix/include/"
    rm -rf "$tmp"
    rm -f "$prefix"/.headers-*
    touch "$prefix/.headers-$(printf '%s' "${HEADERS[*]}" | sha256sum | cut -c1-12)"
}

# ---- Qt 6: Core, Gui, Widgets, Test and the windows platform plugin, as DLLs ----------------------
# Built with the host tools (moc, rcc, uic) of Debian's own Qt of the same version. It has a
# marker of its own, so that a new Qt recipe rebuilds Qt alone and not the libraries above.
QT_SOURCE=qt6-base=6.4.2+dfsg-10
QT_RECIPE=1
qt_marker="$prefix/.built-qt-$(printf '%s\n' "$QT_RECIPE" "$QT_SOURCE" | sha256sum | cut -c1-12)"
build_qt() {
    local started=$SECONDS qt_work="$cache/mingw-qt-build-$key"
    mkdir -p "$qt_work"
    if [ ! -f "$qt_work/.fetched" ]; then
        echo "windows-deps: fetching $QT_SOURCE" >&2
        rm -rf "${qt_work:?}"/*
        apt_source "$qt_work" "$QT_SOURCE"
        touch "$qt_work/.fetched"
    fi
    rm -rf "$prefix/qt" "$prefix"/.built-qt-*
    # What the window does not use is left out (network, SQL, D-Bus, XML, printing, OpenGL,
    # Vulkan). With OpenGL off, the windows plugin still asks for its dynamic loader unless
    # INPUT_opengl=no and dynamicgl are off as well. Debian's tarball lacks the Wintab headers
    # tablet events need. Without Direct2D and DirectWrite (whose font database Qt builds only
    # beside Direct2D), text goes through GDI, which Wine draws. Every DLL
    # carries its own C++ runtime, so nothing of the compiler's has to sit beside the program.
    cmake -S "$(find "$qt_work" -maxdepth 1 -mindepth 1 -type d -name 'qt6-base-*' | head -1)" \
        -B "$qt_work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix/qt" \
        -DCMAKE_TOOLCHAIN_FILE="$KESTRANE_ROOT/cmake/mingw-w64.cmake" \
        -DCMAKE_SHARED_LINKER_FLAGS="-static" -DBUILD_SHARED_LIBS=ON \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_xml=OFF \
        -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_opengl=OFF \
        -DINPUT_opengl=no -DFEATURE_dynamicgl=OFF -DFEATURE_vulkan=OFF \
        -DFEATURE_tabletevent=OFF -DFEATURE_direct2d=OFF -DFEATURE_directwrite=OFF \
        -DFEATURE_directwrite3=OFF -DFEATURE_zstd=OFF \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
        -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF \
        -DFEATURE_sql_sqlite=OFF -DFEATURE_androiddeployqt=OFF >&2
    cmake --build "$qt_work/build" --parallel "$jobs" >&2
    cmake --install "$qt_work/build" >&2
    rm -rf "$qt_work"
    touch "$qt_marker"
    echo "windows-deps: Qt built in $((SECONDS - started)) s" >&2
}
jobs="$(nproc)"

if [ -f "$prefix/.complete" ]; then
    headers_done || add_headers
    [ -f "$qt_marker" ] || build_qt
    echo "$prefix"
    exit 0
fi

work="$cache/mingw-deps-build-$key"
# Half-built prefixes of other versions or recipes are of no further use.
for stale in "$cache"/mingw-deps-*; do
    [ -d "$stale" ] && [ "$stale" != "$prefix" ] && [ "$stale" != "$work" ] &&
        [ ! -f "$stale/.complete" ] && rm -rf "$stale"
done
mkdir -p "$work/src" "$prefix"
if [ ! -f "$work/src/.fetched" ]; then
    echo "windows-deps: fetching ${SOURCES[*]}" >&2
    rm -rf "$work/src"/*
    apt_source "$work/src" "${SOURCES[@]}"
    touch "$work/src/.fetched"
fi
source_dir() {  # package -> its unpacked folder
    find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1
}
cmake_cross=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
    -DCMAKE_TOOLCHAIN_FILE="$KESTRANE_ROOT/cmake/mingw-w64.cmake"
    -DCMAKE_FIND_ROOT_PATH="/usr/$host;$prefix" -DBUILD_SHARED_LIBS=OFF)
took() {
    touch "$prefix/.built-$1"
    echo "windows-deps: $1 built in $((SECONDS - $2)) s" >&2
}
built() { [ -f "$prefix/.built-$1" ]; }
# FindOpenSSL looks in the wrong places for a cross build (and, for MinGW, reads LIB_EAY and
# SSL_EAY): it is told where everything is.
openssl_found=(-DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON
    -DOPENSSL_INCLUDE_DIR="$prefix/include" -DOPENSSL_CRYPTO_LIBRARY="$prefix/lib/libcrypto.a"
    -DOPENSSL_SSL_LIBRARY="$prefix/lib/libssl.a"
    -DLIB_EAY="$prefix/lib/libcrypto.a" -DSSL_EAY="$prefix/lib/libssl.a")

# ---- zstd --------------------------------------------------------------------------------------
started=$SECONDS
built zstd || {
cmake -S "$(source_dir libzstd)/build/cmake" -B "$work/zstd" "${cmake_cross[@]}" \
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF >&2
cmake --build "$work/zstd" --target install >&2
took zstd "$started"
}

# ---- OpenSSL 3 ---------------------------------------------------------------------------------
started=$SECONDS
built openssl || {
(
    cd "$(source_dir openssl)"
    ./Configure mingw64 no-shared no-tests --cross-compile-prefix="$host-" \
        --prefix="$prefix" --libdir=lib >&2
    make -j"$jobs" >&2
    make install_sw >&2
)
took openssl "$started"
}

# ---- curl, with OpenSSL (not Schannel: under Wine it let a certificate for another name pass) --
started=$SECONDS
built curl || {
cmake -S "$(source_dir curl)" -B "$work/curl" "${cmake_cross[@]}" "${openssl_found[@]}" \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF \
    -DCURL_ZLIB=ON -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_DISABLE_LDAP=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none >&2
cmake --build "$work/curl" --target install >&2
took curl "$started"
}

# ---- libtorrent-rasterbar, on Debian's Boost headers ---------------------------------------------
started=$SECONDS
built libtorrent || {
# Our own patches over Debian's, each saying why at its head.
for patch in "$KESTRANE_ROOT"/packaging/windows/patches/libtorrent-*.patch; do
    patch -d "$(source_dir libtorrent-rasterbar)" -p1 -N -r - < "$patch" >&2
done
mkdir -p "$prefix/include"
cp -a /usr/include/boost "$prefix/include/"
cmake -S "$(source_dir libtorrent-rasterbar)" -B "$work/libtorrent" "${cmake_cross[@]}" \
    "${openssl_found[@]}" -DBoost_INCLUDE_DIR="$prefix/include" -Dstatic_runtime=OFF \
    -Dbuild_tests=OFF -Dbuild_examples=OFF -Dbuild_tools=OFF -Dpython-bindings=OFF \
    -Ddeprecated-functions=OFF -DCMAKE_CXX_STANDARD=17 >&2
cmake --build "$work/libtorrent" --target install >&2
took libtorrent "$started"
}

rm -rf "$work"
add_headers
build_qt
touch "$prefix/.complete"
echo "$prefix"
