# kn_faultfs, a FUSE file system for tests that makes chosen reads fail. It needs libfuse3 and
# runs as a program of the native ABI: a 32-bit build compiles it for the host with the same
# compiler, so that the 32-bit tests meet FUSE faults too. The support library's faultfs.cpp
# knows its path (KN_FAULTFS_FILE) or, where it cannot be built, the reason (KN_FAULTFS_MISSING),
# which it reports as the test's reason to skip; kn_use_faultfs(target) has the program built
# before a test that mounts it.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
    pkg_check_modules(KN_FUSE3 QUIET IMPORTED_TARGET fuse3)
endif()

set(KN_FAULTFS_MISSING "")
set(kn_faultfs_source ${CMAKE_CURRENT_LIST_DIR}/faultfs.c)
if(NOT KN_FUSE3_FOUND)
    set(KN_FAULTFS_MISSING "kn_faultfs was not built: libfuse3 was not found (install libfuse3-dev)")
elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
    add_executable(kn_faultfs ${kn_faultfs_source})
    target_link_libraries(kn_faultfs PRIVATE PkgConfig::KN_FUSE3)
    kn_warnings(kn_faultfs)
    set(KN_FAULTFS_FILE "$<TARGET_FILE:kn_faultfs>")
else()
    # Not with the build's flags: they hold -m32, and libfuse3 is the host's.
    set(KN_FAULTFS_FILE ${CMAKE_CURRENT_BINARY_DIR}/kn_faultfs)
    add_custom_command(OUTPUT ${KN_FAULTFS_FILE}
        COMMAND ${CMAKE_C_COMPILER} -std=c99 -O2 -Wall -Wextra ${KN_FUSE3_CFLAGS} -o ${KN_FAULTFS_FILE}
                ${kn_faultfs_source} ${KN_FUSE3_LDFLAGS}
        DEPENDS ${kn_faultfs_source}
        COMMENT "Building kn_faultfs for the host"
        VERBATIM)
    add_custom_target(kn_faultfs DEPENDS ${KN_FAULTFS_FILE})
endif()

target_sources(kn_test_support PRIVATE ${CMAKE_CURRENT_LIST_DIR}/faultfs.cpp)
if(KN_FAULTFS_MISSING)
    target_compile_definitions(kn_test_support PRIVATE KN_FAULTFS_MISSING="${KN_FAULTFS_MISSING}")
else()
    target_compile_definitions(kn_test_support PRIVATE KN_FAULTFS_FILE="${KN_FAULTFS_FILE}")
endif()

function(kn_use_faultfs target)
    if(NOT KN_FAULTFS_MISSING)
        add_dependencies(${target} kn_faultfs)
    endif()
endfunction()

kn_add_test(support_faultfs_test ${CMAKE_CURRENT_LIST_DIR}/faultfs_test.cpp)
kn_use_faultfs(support_faultfs_test)
