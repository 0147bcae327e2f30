# Install rules and packages: the header, the library with its SONAME links, a pkg-config file,
# a CMake package exporting KN_Tool::KN_Tool, the host programs beside the library with their
# bash completions, the manual pages under share/man, and CPack's .deb and .tar.gz. Both the
# pkg-config file and the CMake package locate the prefix from where they are installed, so an
# installed tree can be moved as a whole.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KN_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/KN_Tool"
    CACHE STRING "Where the CMake package of KN_Tool is installed, relative to the prefix")

install(TARGETS KN_Tool EXPORT KN_ToolTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        COMPONENT Runtime
        NAMELINK_COMPONENT Development)
install(FILES "${PROJECT_SOURCE_DIR}/include/KN_Tool.h"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT Development)

# The hosts added with kn_add_host install themselves; one that is not yet is installed here.
get_property(kn_hosts GLOBAL PROPERTY KN_HOSTS)
foreach(host knview knmount)
    if(TARGET ${host} AND NOT host IN_LIST kn_hosts)
        install(TARGETS ${host} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime)
    endif()
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/KNManPages.cmake")

# pkg-config: the prefix is found from the .pc file's own directory.
file(RELATIVE_PATH KN_PC_TO_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" KN_PC_TO_PREFIX "${KN_PC_TO_PREFIX}")
file(RELATIVE_PATH KN_PC_LIBDIR "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_LIBDIR}")
file(RELATIVE_PATH KN_PC_INCLUDEDIR "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/KN_Tool.pc.in" "${PROJECT_BINARY_DIR}/KN_Tool.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/KN_Tool.pc"
    DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT Development)

# CMake package: a request for major.minor accepts any release of that major from minor on.
install(EXPORT KN_ToolTargets NAMESPACE KN_Tool:: FILE KN_ToolTargets.cmake
    DESTINATION "${KN_INSTALL_CMAKEDIR}" COMPONENT Development)
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/KN_ToolConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/KN_ToolConfig.cmake"
    INSTALL_DESTINATION "${KN_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/KN_ToolConfigVersion.cmake"
    VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/KN_ToolConfig.cmake"
              "${PROJECT_BINARY_DIR}/KN_ToolConfigVersion.cmake"
    DESTINATION "${KN_INSTALL_CMAKEDIR}" COMPONENT Development)

# Packages: `cpack` in a build directory writes both. One package holds everything (runtime,
# header, pkg-config and CMake files, knview, the manual pages).
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_NAME "KN_Tool")
set(CPACK_PACKAGE_VENDOR "KN_Tool")
set(CPACK_PACKAGE_CONTACT "KN_Tool maintainers" CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_PACKAGE_NAME "libkn-tool")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # A 32-bit build on a 64-bit host: dpkg would name the host's architecture.
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "i386")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
else()
    find_program(KN_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(KN_DPKG_SHLIBDEPS)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    else()
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
    endif()
endif()
include(CPack)
