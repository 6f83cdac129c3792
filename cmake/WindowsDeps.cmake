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

# Qt for Windows, when the prefix has it (qt/ of the prefix): the window, its tests and the
# installer. Its moc, rcc and uic are the build machine's own Qt tools of the same version.
set(KESTRANE_WINDOWS_QT_PREFIX ${KESTRANE_WINDOWS_DEPS}/qt)
if(EXISTS ${KESTRANE_WINDOWS_QT_PREFIX}/lib/cmake/Qt6/Qt6Config.cmake)
    set(QT_HOST_PATH /usr)
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
    set(Qt6_DIR ${KESTRANE_WINDOWS_QT_PREFIX}/lib/cmake/Qt6 CACHE PATH "" FORCE)
    find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Test
                 PATHS ${KESTRANE_WINDOWS_QT_PREFIX} NO_DEFAULT_PATH)
    set(KESTRANE_WINDOWS_QT ON)
else()
    set(KESTRANE_WINDOWS_QT OFF)
endif()

# What a program on Qt needs beside it on Windows: the DLLs, the platform plugins (the system's
# and the offscreen one the tests use) and the style of the system's controls. Qt's own DLLs
# carry the C++ runtime; its plugins, linked as modules, take the compiler's runtime DLLs.
set(KESTRANE_QT_DLLS ${KESTRANE_WINDOWS_QT_PREFIX}/bin/Qt6Core.dll
    ${KESTRANE_WINDOWS_QT_PREFIX}/bin/Qt6Gui.dll ${KESTRANE_WINDOWS_QT_PREFIX}/bin/Qt6Widgets.dll)
foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                    OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(runtime_path ${runtime_path} REALPATH)
    list(APPEND KESTRANE_QT_DLLS ${runtime_path})
endforeach()
set(KESTRANE_QT_WINDOWS_PLUGIN ${KESTRANE_WINDOWS_QT_PREFIX}/plugins/platforms/qwindows.dll)
set(KESTRANE_QT_PLATFORM_PLUGINS ${KESTRANE_QT_WINDOWS_PLUGIN}
    ${KESTRANE_WINDOWS_QT_PREFIX}/plugins/platforms/qoffscreen.dll)
set(KESTRANE_QT_STYLE_PLUGINS ${KESTRANE_WINDOWS_QT_PREFIX}/plugins/styles/qwindowsvistastyle.dll)

# kestrane_deploy_qt(target [TEST]): copies them beside the target's executable after each
# link, with Qt's test library for a test program.
function(kestrane_deploy_qt target)
    set(dlls ${KESTRANE_QT_DLLS})
    if(ARGN STREQUAL "TEST")
        list(APPEND dlls ${KESTRANE_WINDOWS_QT_PREFIX}/bin/Qt6Test.dll)
    endif()
    set(dir $<TARGET_FILE_DIR:${target}>)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dlls} ${dir}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/platforms ${dir}/styles
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KESTRANE_QT_PLATFORM_PLUGINS}
            ${dir}/platforms
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KESTRANE_QT_STYLE_PLUGINS} ${dir}/styles
        VERBATIM)
endfunction()
