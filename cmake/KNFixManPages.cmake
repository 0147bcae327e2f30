# cmake -DFROM=dir -DTO=dir -P KNFixManPages.cmake: keeps, of Doxygen's section-3 pages, those a
# reader looks for (the header's page, the functions, the version macros and FILES; not the
# record's fields, whose names such as files(3) or position(3) are nobody's to take), and makes
# them render without warnings.
file(GLOB pages RELATIVE "${FROM}" "${FROM}/KN*.3" "${FROM}/FILES.3")
file(MAKE_DIRECTORY "${TO}")
foreach(page ${pages})
    file(READ "${FROM}/${page}" text)
    # Doxygen keeps the header's line breaks, so a line of text may begin with a quote, which
    # roff takes for a request: "\&" in front makes it text.
    string(REGEX REPLACE "\n'" "\n\\\\&'" text "${text}")
    file(WRITE "${TO}/${page}" "${text}")
endforeach()
# `man KN_Tool` finds the header's page.
file(WRITE "${TO}/KN_Tool.3" ".so man3/KN_Tool.h.3\n")
