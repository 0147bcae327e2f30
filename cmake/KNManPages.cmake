# Manual pages: section 1 for the host programs, written by hand in docs/man/*.1, and section 3
# for the library, generated at build time from the public header by docs/man/section3.awk: one
# page per function holding the function's own comment (its contract), its result, its errno
# values, an example from docs/man/examples/ and links to what it names; a page per type, and
# KN_Tool(3) for the conventions and the list. The generator needs awk alone; without one the
# section-3 pages are skipped, with a note. Section 1 is always installed.
option(KN_BUILD_MAN_PAGES "Generate the section-3 manual pages of the library (needs awk)" ON)

file(GLOB KN_MAN1_PAGES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/man/*.1")
install(FILES ${KN_MAN1_PAGES} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT Runtime)

if(KN_BUILD_MAN_PAGES)
    find_program(KN_AWK NAMES awk mawk gawk)
    if(NOT KN_AWK)
        message(STATUS "awk not found: the section-3 manual pages are not generated")
    endif()
endif()

if(KN_BUILD_MAN_PAGES AND KN_AWK)
    set(kn_man3 "${PROJECT_BINARY_DIR}/man/man3")
    file(GLOB kn_man_examples CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/man/examples/*.c")
    # The pages' date honours SOURCE_DATE_EPOCH, for reproducible packages.
    string(TIMESTAMP kn_man_date "%Y-%m-%d" UTC)
    add_custom_command(
        OUTPUT "${kn_man3}/KN_Tool.3"
        COMMAND "${CMAKE_COMMAND}" -E rm -rf "${kn_man3}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${kn_man3}"
        COMMAND "${KN_AWK}" -v "out=${kn_man3}" -v "examples=${PROJECT_SOURCE_DIR}/docs/man/examples"
                -v "version=${PROJECT_VERSION}" -v "date=${kn_man_date}"
                -f "${PROJECT_SOURCE_DIR}/docs/man/section3.awk"
                "${PROJECT_SOURCE_DIR}/include/KN_Tool.h"
        DEPENDS "${PROJECT_SOURCE_DIR}/include/KN_Tool.h" "${PROJECT_SOURCE_DIR}/docs/man/section3.awk"
                ${kn_man_examples}
        COMMENT "Generating the section-3 manual pages"
        VERBATIM)
    add_custom_target(kn_man_pages ALL DEPENDS "${kn_man3}/KN_Tool.3")
    if(TARGET docs_man_pages_test)
        add_dependencies(docs_man_pages_test kn_man_pages)
    endif()
    install(DIRECTORY "${kn_man3}" DESTINATION "${CMAKE_INSTALL_MANDIR}" COMPONENT Development)
endif()
