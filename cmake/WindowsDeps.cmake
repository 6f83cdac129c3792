# The libraries of the Windows build, from the prefix scripts/windows_deps.sh fills (static
# zstd, OpenSSL, curl and libtorrent-rasterbar, with Boost's headers) plus the header-only JSON
# library, which is the same on every system and copied from Debian's package.
set(KESTRANE_WINDOWS_DEPS "" CACHE PATH "The prefix scripts/windows_deps.sh prints")
list(APPEND CMAKE_FIND_ROOT_PATH ${KESTRANE_WINDOWS_DEPS})
# What the finders below keep in the cache points into the prefix given now, also when a build
# folder was configured with an earlier one (a new recipe or version makes a new prefix).
set(OPENSSL_CRYPTO_LIBRARY ${KESTRANE_WINDOWS_DEPS}/lib/libcrypto.a CACHE FILEPATH "" FORCE)
set(OPENSSL_SSL_LIBRARY ${KESTRANE_WINDOWS_DEPS}/lib/libssl.a CACHE FILEPATH "" FORCE)
set(CURL_DIR ${KESTRANE_WINDOWS_DEPS}/lib/cmake/CURL CACHE PATH "" FORCE)
set(LibtorrentRasterbar_DIR ${KESTRANE_WINDOWS_DEPS}/lib/cmake/LibtorrentRasterbar
    CACHE PATH "" FORCE)

set(OPENSSL_ROOT_DIR ${KESTRANE_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_INCLUDE_DIR ${KESTRANE_WINDOWS_DEPS}/include CACHE PATH "" FORCE)
# FindOpenSSL reads these names for MinGW.
set(LIB_EAY ${KESTRANE_WINDOWS_DEPS}/lib/libcrypto.a)
set(SSL_EAY ${KESTRANE_WINDOWS_DEPS}/lib/libssl.a)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED CONFIG PATHS ${KESTRANE_WINDOWS_DEPS}/lib/cmake/CURL NO_DEFAULT_PATH)
set(Boost_INCLUDE_DIR ${KESTRANE_WINDOWS_DEPS}/include)
find_package(LibtorrentRasterbar REQUIRED CONFIG
             PATHS ${KESTRANE_WINDOWS_DEPS}/lib/cmake/LibtorrentRasterbar NO_DEFAULT_PATH)

add_library(PkgConfig::ZSTD STATIC IMPORTED)
set_target_properties(PkgConfig::ZSTD PROPERTIES
    IMPORTED_LOCATION ${KESTRANE_WINDOWS_DEPS}/lib/libzstd.a
    INTERFACE_INCLUDE_DIRECTORIES ${KESTRANE_WINDOWS_DEPS}/include)

file(COPY /usr/include/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/third_party/include)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/third_party/include)


# The tests' loopback HTTPS servers: cpp-httplib, header-only as its upstream ships it (Debian's
# source package, added to the prefix by scripts/windows_deps.sh).
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${KESTRANE_WINDOWS_DEPS}/include
    INTERFACE_COMPILE_DEFINITIONS CPPHTTPLIB_OPENSSL_SUPPORT
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ws2_32;crypt32")
