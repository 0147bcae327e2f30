# Manual pages: section 1 for the host programs, written by hand in docs/man/*.1, and section 3
# for the library, generated from the public header by Doxygen's man output (one page for the
# header, and one page per function and macro that links to it). Without Doxygen the section-3
# pages are skipped, with a note; section 1 is always installed.
option(KN_BUILD_MAN_PAGES "Generate the section-3 manual pages of the library (needs Doxygen)" ON)

file(GLOB KN_MAN1_PAGES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/man/*.1")
install(FILES ${KN_MAN1_PAGES} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT Runtime)

if(KN_BUILD_MAN_PAGES)
    find_program(KN_DOXYGEN doxygen)
    if(NOT KN_DOXYGEN)
        message(STATUS "Doxygen not found: the section-3 manual pages are not generated")
    endif()
endif()

if(KN_BUILD_MAN_PAGES AND KN_DOXYGEN)
    set(kn_man_work "${PROJECT_BINARY_DIR}/man-doxygen")
    set(kn_man3 "${PROJECT_BINARY_DIR}/man/man3")
    # The HTML reference's configuration, turned to man output into the build tree.
    file(WRITE "${PROJECT_BINARY_DIR}/Doxyfile.man"
        "@INCLUDE = ${PROJECT_SOURCE_DIR}/docs/Doxyfile\n"
        "PROJECT_NUMBER = ${PROJECT_VERSION}\n"
        "OUTPUT_DIRECTORY = ${kn_man_work}\n"
        "WARN_LOGFILE = ${kn_man_work}/warnings.log\n"
        "GENERATE_HTML = NO\n"
        "GENERATE_MAN = YES\n"
        "MAN_LINKS = YES\n")
    add_custom_command(
        OUTPUT "${kn_man3}/KN_Tool.h.3"
        COMMAND "${CMAKE_COMMAND}" -E rm -rf "${kn_man_work}" "${kn_man3}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${kn_man_work}"
        COMMAND "${KN_DOXYGEN}" "${PROJECT_BINARY_DIR}/Doxyfile.man"
        COMMAND "${CMAKE_COMMAND}" -DFROM=${kn_man_work}/man/man3 -DTO=${kn_man3}
                -P "${CMAKE_CURRENT_LIST_DIR}/KNFixManPages.cmake"
        DEPENDS "${PROJECT_SOURCE_DIR}/include/KN_Tool.h" "${PROJECT_SOURCE_DIR}/docs/Doxyfile"
                "${PROJECT_SOURCE_DIR}/docs/header_filter.awk" "${PROJECT_SOURCE_DIR}/docs/index.md"
                "${CMAKE_CURRENT_LIST_DIR}/KNFixManPages.cmake"
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"  # the Doxyfile names its inputs from here
        COMMENT "Generating the section-3 manual pages"
        VERBATIM)
    add_custom_target(kn_man_pages ALL DEPENDS "${kn_man3}/KN_Tool.h.3")
    install(DIRECTORY "${kn_man3}" DESTINATION "${CMAKE_INSTALL_MANDIR}" COMPONENT Development)
endif()
