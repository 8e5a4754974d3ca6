# find_package(GoogleTestSources) finds GoogleTest's source tree, to build it inside the project.
#
# Every program here uses the target's data model (-m32 -fshort-wchar, cmake/m32.cmake), and
# GoogleTest's types carry it: a prebuilt libgtest of the host's model (Debian's is x86-64 with a
# 32-bit wchar_t) does not link into them, and find_package(GTest) would still accept it. The
# sources built with the project's own flags always match.
#
# Searched: GoogleTestSources_ROOT (variable or environment), then /usr/src/googletest (Debian's
# googletest package) and /usr/local/src/googletest. Another tree:
#   cmake ... -DGoogleTestSources_SOURCE_DIR=/path/to/googletest
#
# Result variables:
#   GoogleTestSources_FOUND
#   GoogleTestSources_SOURCE_DIR  the tree: its CMakeLists.txt, googletest/ and googlemock/ (cached)
#   GoogleTestSources_VERSION     from the tree's CMakeLists.txt, when it says
find_path(GoogleTestSources_SOURCE_DIR
    NAMES googletest/include/gtest/gtest.h
    PATHS /usr/src /usr/local/src
    PATH_SUFFIXES googletest
    NO_CMAKE_SYSTEM_PATH NO_SYSTEM_ENVIRONMENT_PATH
    DOC "GoogleTest's source tree (holds CMakeLists.txt, googletest/ and googlemock/)")
mark_as_advanced(GoogleTestSources_SOURCE_DIR)

set(GoogleTestSources_VERSION "")
if(GoogleTestSources_SOURCE_DIR AND EXISTS "${GoogleTestSources_SOURCE_DIR}/CMakeLists.txt")
    file(STRINGS "${GoogleTestSources_SOURCE_DIR}/CMakeLists.txt" version_line
         REGEX "^[ \t]*set\\(GOOGLETEST_VERSION [0-9.]+\\)")
    if(version_line MATCHES "GOOGLETEST_VERSION ([0-9.]+)")
        set(GoogleTestSources_VERSION "${CMAKE_MATCH_1}")
    endif()
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(GoogleTestSources
    REQUIRED_VARS GoogleTestSources_SOURCE_DIR
    VERSION_VAR GoogleTestSources_VERSION
    REASON_FAILURE_MESSAGE "no googletest/include/gtest/gtest.h below GoogleTestSources_ROOT, /usr/src/googletest or /usr/local/src/googletest: install Debian's googletest (scripts/setup.sh), or set GoogleTestSources_SOURCE_DIR")
if(GoogleTestSources_FOUND AND NOT EXISTS "${GoogleTestSources_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTestSources_SOURCE_DIR=${GoogleTestSources_SOURCE_DIR} has no CMakeLists.txt")
endif()
