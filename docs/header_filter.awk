# Doxygen input filter for include/KN_Tool.h. The header keeps plain C comments, as a C header
# does; this turns them into Doxygen's forms on the way in:
#   the first comment of the file                  -> the file's documentation (\file)
#   "/* ---- Family ---- */"                       -> a named group of the declarations below it;
#                                                     a comment that follows it on its own (a
#                                                     blank line after it) describes the group
#   a comment at the start of a line, directly
#   followed by code                               -> the documentation of that declaration
#   a comment after a field or a macro's value     -> the documentation of that field or macro
#   a declaration that directly follows another    -> the same documentation as that one
# The text itself is left as written.

function comment_end(from,    k) {
    for (k = from; k <= n; ++k)
        if (index(lines[k], "*/") > 0)
            return k
    return n
}

function blank(k) { return k > n || lines[k] ~ /^[ \t]*$/ }

# Prints lines from..to of a comment, its opener replaced by `opener`.
function print_comment(from, to, opener,    k, text) {
    for (k = from; k <= to; ++k) {
        text = lines[k]
        if (k == from)
            text = opener substr(text, 4)
        print text
    }
}

{ lines[++n] = $0 }

END {
    in_group = 0
    i = 1
    while (i <= n && lines[i] !~ /^\/\* /)
        print lines[i++]
    if (i <= n) {
        k = comment_end(i)
        print_comment(i, k, "/** \\file\n * ")
        i = k + 1
    }
    for (; i <= n; ++i) {
        line = lines[i]
        if (line ~ /^\/\* -+ .* -+ \*\/$/) {
            title = line
            sub(/^\/\* -+ /, "", title)
            sub(/ -+ \*\/$/, "", title)
            if (in_group)
                print "/** @} */"
            j = i + 1
            while (j <= n && blank(j) && j - i < 3)
                ++j
            if (lines[j] ~ /^\/\* / && blank(comment_end(j) + 1)) {
                k = comment_end(j)
                print_comment(j, k, "/** \\name " title "\n * ")
                i = k
            } else {
                print "/** \\name " title " */"
            }
            print "/** @{ */"
            in_group = 1
        } else if (line ~ /^\/\* /) {
            k = comment_end(i)
            print_comment(i, k, blank(k + 1) ? "/* " : "/** ")
            if (!blank(k + 1)) {
                doc_from = i
                doc_to = k
            }
            i = k
        } else if (line ~ /^KN_API / && lines[i - 1] ~ /;[ \t]*$/ && doc_from > 0) {
            print_comment(doc_from, doc_to, "/** ")
            print line
        } else if (line ~ /;[ \t]+\/\* / || line ~ /^#define [A-Z_]+ [^ ]+[ \t]+\/\* /) {
            at = index(line, "/* ")
            print substr(line, 1, at - 1) "/**< " substr(line, at + 3)
        } else {
            if (line ~ /^#ifdef __cplusplus$/ && in_group) {
                print "/** @} */"
                in_group = 0
            }
            print line
        }
    }
}
