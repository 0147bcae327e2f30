# kn_add_host(name SOURCES file... [LIBRARIES target...] [COMPLETION script])
#
# Adds a host program of the library: an executable linked with KN_Tool and the hosts' shared
# layer (kn_host, tools/common), built with the strict warnings, placed beside the library in the
# build tree and linked with the RUNPATH it is installed with, so the binary in the build tree is
# the one that gets installed: it finds the library in its own directory, or in ../lib of an
# installed tree, wherever the pair moves. It is installed in bin/, and its bash completion script
# (COMPLETION, by default tools/completion/<name>.bash where that exists; see
# kn_install_completion) in share/bash-completion/completions/<name>.
include(GNUInstallDirs)

function(kn_add_host name)
    cmake_parse_arguments(PARSE_ARGV 1 KN_HOST "" "COMPLETION" "SOURCES;LIBRARIES")
    file(RELATIVE_PATH bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
    add_executable(${name} ${KN_HOST_SOURCES})
    target_link_libraries(${name} PRIVATE kn_host KN_Tool ${KN_HOST_LIBRARIES})
    set_target_properties(${name} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY "$<TARGET_FILE_DIR:KN_Tool>"
        BUILD_WITH_INSTALL_RPATH ON
        INSTALL_RPATH "$ORIGIN:$ORIGIN/${bin_to_lib}")
    target_link_options(${name} PRIVATE "LINKER:--enable-new-dtags")
    kn_warnings(${name} STRICT)
    # With gcov's counters (the coverage preset), a host that a signal ends writes them too.
    if(CMAKE_C_FLAGS MATCHES "--coverage")
        target_sources(${name} PRIVATE "${PROJECT_SOURCE_DIR}/scripts/lib/gcov_exit.c")
        target_link_options(${name} PRIVATE "LINKER:--wrap=_exit,--wrap=raise")
    endif()
    install(TARGETS ${name} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime)
    set(completion "${KN_HOST_COMPLETION}")
    if(NOT completion AND EXISTS "${PROJECT_SOURCE_DIR}/tools/completion/${name}.bash")
        set(completion "${PROJECT_SOURCE_DIR}/tools/completion/${name}.bash")
    endif()
    if(completion)
        kn_install_completion(${name} "${completion}")
    endif()
    set_property(GLOBAL APPEND PROPERTY KN_HOSTS ${name})
endfunction()

# Installs script as the bash completion of the program name, once, with the part every host
# shares (tools/completion/common.bash) before it, so that the installed file stands alone. The
# joined file is written at configure time to completion/<name> in the build tree.
function(kn_install_completion name script)
    get_property(done GLOBAL PROPERTY KN_COMPLETIONS)
    if(name IN_LIST done)
        return()
    endif()
    set(common "${PROJECT_SOURCE_DIR}/tools/completion/common.bash")
    file(READ "${common}" shared)
    file(READ "${script}" own)
    file(WRITE "${PROJECT_BINARY_DIR}/completion/${name}" "${shared}\n${own}")
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 "${common}" "${script}")
    install(FILES "${PROJECT_BINARY_DIR}/completion/${name}"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" COMPONENT Runtime)
    set_property(GLOBAL APPEND PROPERTY KN_COMPLETIONS ${name})
endfunction()
