# kn_faultfs, a FUSE file system for tests that makes chosen reads fail. It needs libfuse3 and is
# built for the native ABI only. kn_use_faultfs(target) hands a test its path (KN_FAULTFS_FILE)
# or, where it is not built, the reason (KN_FAULTFS_MISSING), which support/faultfs.h reports
# as the test's reason to skip.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
    pkg_check_modules(KN_FUSE3 QUIET IMPORTED_TARGET fuse3)
endif()

if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(KN_FAULTFS_MISSING "kn_faultfs is built for the native 64-bit ABI only")
elseif(NOT KN_FUSE3_FOUND)
    set(KN_FAULTFS_MISSING "kn_faultfs was not built: libfuse3 was not found (install libfuse3-dev)")
else()
    set(KN_FAULTFS_MISSING "")
    add_executable(kn_faultfs ${CMAKE_CURRENT_LIST_DIR}/faultfs.c)
    target_link_libraries(kn_faultfs PRIVATE PkgConfig::KN_FUSE3)
    kn_warnings(kn_faultfs)
endif()

function(kn_use_faultfs target)
    if(KN_FAULTFS_MISSING)
        target_compile_definitions(${target} PRIVATE KN_FAULTFS_MISSING="${KN_FAULTFS_MISSING}")
    else()
        target_compile_definitions(${target} PRIVATE KN_FAULTFS_FILE="$<TARGET_FILE:kn_faultfs>")
        add_dependencies(${target} kn_faultfs)
    endif()
endfunction()

kn_add_test(support_faultfs_test ${CMAKE_CURRENT_LIST_DIR}/faultfs_test.cpp)
kn_use_faultfs(support_faultfs_test)
