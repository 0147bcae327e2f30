# The README is a newcomer's first page: at most 250 lines, the details left to docs/ and the
# manual pages, and every file it links to present.
#   cmake -DSOURCE_DIR=... -P readme_check.cmake
set(readme "${SOURCE_DIR}/README.md")
file(READ "${readme}" text)
string(REGEX MATCHALL "\n" newlines "${text}")
list(LENGTH newlines line_count)
if(line_count GREATER 250)
    message(FATAL_ERROR "README.md has ${line_count} lines, more than 250: "
                        "move the details to docs/ or the manual pages")
endif()
# A link's target follows "](": marked, with the brackets (which CMake's lists would read as
# quoting) taken out.
string(REPLACE "](" "@LINK@" text "${text}")
string(REGEX REPLACE "[][]" "" text "${text}")
string(REGEX MATCHALL "@LINK@[^)#:]+\\)" links "${text}")
foreach(link IN LISTS links)
    string(REGEX REPLACE "^@LINK@([^)#:]+)\\)$" "\\1" target "${link}")
    if(NOT EXISTS "${SOURCE_DIR}/${target}")
        message(FATAL_ERROR "README.md links to ${target}, which does not exist")
    endif()
endforeach()
message(STATUS "README.md: ${line_count} lines")
