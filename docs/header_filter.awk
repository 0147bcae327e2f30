# Doxygen input filter for include/KN_Tool.h. The header keeps plain C comments, as a C header
# does; this turns them into Doxygen's forms on the way in:
#   the first comment of the file          -> the file's documentation (\file)
#   "/* ---- Family ---- */"               -> a named group of the declarations that follow
#   any other comment at the start of a line -> the documentation of the declaration after it
#   a comment after a field                -> the documentation of that field
BEGIN { in_group = 0; seen_first = 0 }

!seen_first && /^\/\* / {
    seen_first = 1
    sub(/^\/\* /, "/** \\file\n * ")
    print
    next
}

/^\/\* -+ .* -+ \*\/$/ {
    title = $0
    sub(/^\/\* -+ /, "", title)
    sub(/ -+ \*\/$/, "", title)
    printf "%s/** \\name %s */ /** @{ */\n", (in_group ? "/** @} */ " : ""), title
    in_group = 1
    next
}

/^#ifdef __cplusplus$/ && in_group {
    print "/** @} */"
    in_group = 0
}

/^\/\* / { sub(/^\/\* /, "/** ") }

/;[ \t]+\/\* / { sub(/\/\* /, "/**< ") }

{ print }
