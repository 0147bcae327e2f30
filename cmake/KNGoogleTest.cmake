# GoogleTest for the tests: GTest::gtest and GTest::gtest_main.
#
# An installed GoogleTest (find_package) is used when it was built for what this build makes:
# a build whose flags change the ABI or add instrumentation (-m32, -fsanitize=...) needs one
# built with the same flags, so that -m32 and the sanitizers reach the test framework too. Such
# a build, and one whose installed GoogleTest does not link with its flags, compiles GoogleTest
# from its sources instead (Debian's googletest package puts them in /usr/src/googletest).
set(KN_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest's sources, built when no installed GoogleTest fits the build's flags")

set(kn_gtest_flags "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}")
set(kn_gtest_needs_flags OFF)
if(kn_gtest_flags MATCHES "(^| )(-m32|-mx32|-fsanitize=)")
    set(kn_gtest_needs_flags ON)
endif()

set(kn_gtest_installed OFF)
if(NOT kn_gtest_needs_flags OR NOT EXISTS "${KN_GTEST_SOURCE_DIR}/CMakeLists.txt")
    find_package(GTest QUIET)
    if(GTest_FOUND AND TARGET GTest::gtest AND TARGET GTest::gtest_main)
        # It must link with this build's flags: a 64-bit library does not into a 32-bit test.
        set(kn_gtest_probe "${CMAKE_BINARY_DIR}/CMakeFiles/kn_gtest_probe.cpp")
        file(WRITE "${kn_gtest_probe}" "#include <gtest/gtest.h>\nTEST(Probe, Links) {}\n")
        try_compile(kn_gtest_links "${CMAKE_BINARY_DIR}/CMakeFiles/kn_gtest_probe"
                    SOURCES "${kn_gtest_probe}"
                    LINK_LIBRARIES GTest::gtest_main
                    CXX_STANDARD 17)
        if(kn_gtest_links)
            set(kn_gtest_installed ON)
        endif()
    endif()
endif()

if(kn_gtest_installed)
    if(kn_gtest_needs_flags)
        message(WARNING "GoogleTest's sources are not in ${KN_GTEST_SOURCE_DIR}: the tests use "
                        "the installed GoogleTest, which was not built with this build's flags")
    endif()
    message(STATUS "GoogleTest: installed (${GTest_DIR})")
elseif(EXISTS "${KN_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(STATUS "GoogleTest: built from ${KN_GTEST_SOURCE_DIR} with this build's flags")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory("${KN_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest"
                     EXCLUDE_FROM_ALL SYSTEM)
elseif(GTest_FOUND)
    message(FATAL_ERROR "The installed GoogleTest does not link with this build's flags "
                        "(${kn_gtest_flags}), and its sources are not in ${KN_GTEST_SOURCE_DIR}: "
                        "install Debian's googletest package, or set KN_GTEST_SOURCE_DIR")
else()
    message(FATAL_ERROR "The tests need GoogleTest: install Debian's googletest package (its "
                        "sources), or configure with -DKN_BUILD_TESTS=OFF")
endif()
