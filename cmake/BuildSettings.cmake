# Values fixed when the launcher is built. The defaults point at hosts under the reserved
# ".invalid" domain; a release build sets the real ones, for example
#   cmake -DKESTRANE_DISTRIBUTION_HOST=patch.example.com -DKESTRANE_FIREBASE_API_KEY=... ..

set(KESTRANE_LAUNCHER_VERSION "" CACHE STRING
    "The launcher's own version, when it is not the project's (builds of other versions, for tests)")
if(KESTRANE_LAUNCHER_VERSION)
    set(KESTRANE_BUILT_VERSION ${KESTRANE_LAUNCHER_VERSION})
else()
    set(KESTRANE_BUILT_VERSION ${PROJECT_VERSION})
endif()
set(KESTRANE_FIREBASE_API_KEY "" CACHE STRING
    "Identity project's web API key (empty: sign-in and sign-up are not configured)")
set(KESTRANE_FIREBASE_PROJECT_ID "" CACHE STRING "Identity project's id (may be empty)")
set(KESTRANE_FIREBASE_AUTH_DOMAIN "" CACHE STRING "Identity project's sign-in host (may be empty)")
set(KESTRANE_DEV_BEARER_TOKEN "" CACHE STRING "Development bearer token (may be empty)")
set(KESTRANE_FIREBASE_IDENTITY_BASE "https://identitytoolkit.googleapis.com/v1" CACHE STRING
    "Identity service REST base URL (its path is /v1)")
set(KESTRANE_FIREBASE_SECURETOKEN_URL "https://securetoken.googleapis.com/v1/token" CACHE STRING
    "Identity service token exchange URL")

set(KESTRANE_DISTRIBUTION_HOST "patch.kestrane.invalid" CACHE STRING
    "Host (and optional :port) of the distribution server; channel, tracker and torrent URLs derive from it")
set(KESTRANE_STORAGE_BUCKET_URL "https://storage.kestrane.invalid/kestrane-releases" CACHE STRING
    "HTTPS URL of the distribution storage bucket (launcher manifest and builds)")
set(KESTRANE_LEGACY_DOWNLOAD_HOST "downloads.kestrane.invalid" CACHE STRING
    "The retired download host")
set(KESTRANE_RETIRED_DEV_MANIFEST_URLS
    "https://dev-legacy.kestrane.invalid/manifest.json;https://dev1.kestrane.invalid/game/latest/manifest.json;https://dev2.kestrane.invalid/game/latest/manifest.json;https://dev3.kestrane.invalid/game/latest/manifest.json;https://dev4.kestrane.invalid/game/latest/manifest.json"
    CACHE STRING "Retired development manifest URLs; the first is LEGACY_DEV_MANIFEST_URL")
set(KESTRANE_RETIRED_PROD_MANIFEST_URLS
    "https://${KESTRANE_LEGACY_DOWNLOAD_HOST}/game/latest/manifest.json;${KESTRANE_STORAGE_BUCKET_URL}/game/latest/manifest.json;https://cdn-legacy.kestrane.invalid/game/latest/manifest.json"
    CACHE STRING "Retired production manifest URLs; the first is LEGACY_PROD_MANIFEST_URL")

# "a;b;c" -> R"kst(a)kst", R"kst(b)kst", R"kst(c)kst"
function(kestrane_cxx_string_list out_var)
    set(items "")
    foreach(item IN LISTS ARGN)
        string(APPEND items "R\"kst(${item})kst\", ")
    endforeach()
    set(${out_var} "${items}" PARENT_SCOPE)
endfunction()
kestrane_cxx_string_list(KESTRANE_RETIRED_DEV_LIST ${KESTRANE_RETIRED_DEV_MANIFEST_URLS})
kestrane_cxx_string_list(KESTRANE_RETIRED_PROD_LIST ${KESTRANE_RETIRED_PROD_MANIFEST_URLS})

# Signed releases: the first version of the studio's trust root, as `kestrane-publish trust-root`
# writes it ("{site}/trust/root/1.json"). Empty: the launcher believes manifests unsigned, as
# before.
set(KESTRANE_TRUST_ROOT_FILE "" CACHE FILEPATH
    "Trust root the launcher pins (a trust-root signature file); empty: no signatures required")
set(KESTRANE_TRUST_ROOT_HEX "")
if(KESTRANE_TRUST_ROOT_FILE)
    file(READ "${KESTRANE_TRUST_ROOT_FILE}" KESTRANE_TRUST_ROOT_HEX HEX)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESTRANE_TRUST_ROOT_FILE}")
endif()

option(KESTRANE_LOOPBACK_PEERS
       "Peer-to-peer sessions listen on 127.0.0.1 with UPnP and NAT-PMP off (development builds); a release build sets OFF"
       ON)
if(KESTRANE_LOOPBACK_PEERS)
    set(KESTRANE_LOOPBACK_PEERS_VALUE true)
else()
    set(KESTRANE_LOOPBACK_PEERS_VALUE false)
endif()

if(KESTRANE_DEB_PACKAGE)
    set(KESTRANE_DEB_PACKAGE_VALUE true)
else()
    set(KESTRANE_DEB_PACKAGE_VALUE false)
endif()

if(KESTRANE_PACKAGED)
    set(KESTRANE_PACKAGED_VALUE true)
else()
    set(KESTRANE_PACKAGED_VALUE false)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_trust_root.h.in
               ${CMAKE_BINARY_DIR}/generated/build_trust_root.h @ONLY)
