# Writes the library's section-3 manual pages from the public header, one page per function,
# with the comment before each declaration as its contract:
#   awk -v out=DIR -v examples=DIR -v version=X.Y.Z -v date=YYYY-MM-DD -f section3.awk KN_Tool.h
# The header is the one place of the text: a page holds the function's comment as DESCRIPTION,
# its sentences about the result as RETURN VALUE, those naming errno values as ERRORS, the
# family's common rules, the example examples/<Name>.c, and the functions and types it names as
# SEE ALSO. Declarations under one comment share a page (the later names are links to it); each
# typedef'd struct gets a page, and KN_Tool(3) gives the conventions and the list of functions.
# Plain POSIX awk (mawk included), as the header filter of the HTML reference.

function fail(message) {
    print "section3.awk: " message > "/dev/stderr"
    failed = 1
    exit 1
}

function comment_end(from,    k) {
    for (k = from; k <= n; ++k)
        if (index(lines[k], "*/") > 0)
            return k
    return n
}

function blank(k) { return k > n || lines[k] ~ /^[ \t]*$/ }

# The text of the comment on lines from..to, one line per line, without "/*", " *" and "*/".
function comment_text(from, to,    k, t, text) {
    text = ""
    for (k = from; k <= to; ++k) {
        t = lines[k]
        if (k == from)
            sub(/^\/\* ?/, "", t)
        else
            sub(/^ \*( |$)/, "", t)
        if (k == to)
            sub(/ *\*\/[ \t]*$/, "", t)
        text = text (k == from ? "" : "\n") t
    }
    return text
}

function trim(s) {
    sub(/^[ \t]+/, "", s)
    sub(/[ \t]+$/, "", s)
    return s
}

# ---- Roff ---------------------------------------------------------------------------------------

# Text as roff shows it literally: backslashes, quotes that roff would turn typographic, and
# hyphens that must stay minus signs (code is copied from pages).
function roff_code(s) {
    gsub(/\\/, "\\e", s)
    gsub(/-/, "\\-", s)
    gsub(/'/, "\\(aq", s)
    gsub(/`/, "\\(ga", s)
    return s
}

# Prose: escaped as code is, with the library's names in bold and `words` in italics.
function roff_text(s,    out, at, len) {
    gsub(/\\/, "\\e", s)
    gsub(/'/, "\\(aq", s)
    out = ""
    while (match(s, /`[^`]+`/)) {
        at = RSTART  # bold_names matches too
        len = RLENGTH
        out = out bold_names(substr(s, 1, at - 1)) "\\fI" substr(s, at + 1, len - 2) "\\fR"
        s = substr(s, at + len)
    }
    out = out bold_names(s)
    gsub(/`/, "\\(ga", out)
    return out
}

function bold_names(s,    out, before) {
    out = ""
    while (match(s, /KN[A-Z_][A-Za-z0-9_]*|FILES/)) {
        before = RSTART > 1 ? substr(s, RSTART - 1, 1) : ""
        if (before ~ /[A-Za-z0-9_]/ || (RSTART + RLENGTH <= length(s) &&
                                          substr(s, RSTART + RLENGTH, 1) ~ /[A-Za-z0-9_]/)) {
            out = out substr(s, 1, RSTART + RLENGTH - 1)
        } else {
            # "\%": a name is never hyphenated, whatever a paragraph macro resets.
            out = out substr(s, 1, RSTART - 1) "\\fB\\%" substr(s, RSTART, RLENGTH) "\\fR"
        }
        s = substr(s, RSTART + RLENGTH)
    }
    return out s
}

# A line of text; "\&" first, so that a leading "." or "'" is never taken for a request.
function text_line(s) { return "\\&" s }

# The roff of a comment's text: paragraphs, "- " lists (their lines continued two spaces in) and
# code indented four spaces.
function render(text,    count, parts, k, line, out, mode, para) {
    count = split(text, parts, "\n")
    out = ""
    mode = "start"  # start, text, item, code
    para = ""
    for (k = 1; k <= count; ++k) {
        line = parts[k]
        if (line ~ /^[ \t]*$/) {
            if (mode == "code")
                out = out ".EE\n.in\n"
            else if (mode != "start")
                out = out "\n"
            mode = "blank"
            continue
        }
        if (line ~ /^    / && (mode == "blank" || mode == "code" || mode == "start")) {
            if (mode != "code")
                out = out ".PP\n.in +4n\n.EX\n"
            sub(/^    /, "", line)
            out = out text_line(roff_code(line)) "\n"
            mode = "code"
            continue
        }
        if (mode == "code")
            out = out ".EE\n.in\n"
        if (line ~ /^- /) {
            out = out ".IP \\(bu 2\n" text_line(roff_text(substr(line, 3))) "\n"
            mode = "item"
        } else if (line ~ /^  / && mode == "item") {
            out = out text_line(roff_text(trim(line))) "\n"
        } else {
            if (mode != "text")
                out = out ".PP\n"
            out = out text_line(roff_text(trim(line))) "\n"
            mode = "text"
        }
    }
    if (mode == "code")
        out = out ".EE\n.in\n"
    gsub(/\n\n+/, "\n", out)
    return out
}

# ---- Units: the sentences and list items of a comment -------------------------------------------

# Fills unit_text[1..], unit_item[1..] (1 for a list item) and unit_intro[1..] (1 for a sentence
# that ends with ":" before a list) from a comment; code is left out. Returns the count.
function split_units(text,    count, parts, k, line, units, para, in_item) {
    count = split(text, parts, "\n")
    units = 0
    para = ""
    in_item = 0
    for (k = 1; k <= count + 1; ++k) {
        line = k <= count ? parts[k] : ""
        if (k <= count && line ~ /^  / && in_item) {
            para = para " " trim(line)
            continue
        }
        # Whatever ends here is a paragraph or an item.
        if (para != "") {
            if (in_item) {
                unit_text[++units] = para
                unit_item[units] = 1
                unit_intro[units] = 0
            } else
                units = split_sentences(para, units)
            para = ""
        }
        in_item = 0
        if (k > count || line ~ /^[ \t]*$/ || line ~ /^    /)
            continue
        if (line ~ /^- /) {
            in_item = 1
            para = substr(line, 3)
        } else {
            para = trim(line)
            # A paragraph runs on until a blank line, a list or code.
            while (k + 1 <= count && parts[k + 1] !~ /^[ \t]*$/ && parts[k + 1] !~ /^- / &&
                   parts[k + 1] !~ /^    /)
                para = para " " trim(parts[++k])
        }
    }
    for (k = 1; k < units; ++k)
        unit_intro[k] = !unit_item[k] && unit_text[k] ~ /:$/ && unit_item[k + 1]
    unit_intro[units] = 0
    return units
}

# Appends the sentences of a paragraph to the units; a sentence ends with ". " (not "... ").
function split_sentences(para, units,    at, rest) {
    rest = para
    while (match(rest, /[^.]\. +/)) {
        unit_text[++units] = substr(rest, 1, RSTART + 1)
        unit_item[units] = 0
        unit_intro[units] = 0
        rest = substr(rest, RSTART + RLENGTH)
    }
    if (trim(rest) != "") {
        unit_text[++units] = trim(rest)
        unit_item[units] = 0
        unit_intro[units] = 0
    }
    return units
}

function is_result(s) {
    return s ~ /(^|[^A-Za-z])([Rr]eturn|[Aa]nswer)(s|ed)?([^A-Za-z]|$)/
}

# The errno names a text mentions, comma-separated, in order, each once.
function errno_names(s,    names, name, seen) {
    names = ""
    split("", seen)
    while (match(s, /E[A-Z0-9]+/)) {
        name = substr(s, RSTART, RLENGTH)
        if ((RSTART == 1 || substr(s, RSTART - 1, 1) !~ /[A-Za-z0-9_]/) &&
            (RSTART + RLENGTH > length(s) || substr(s, RSTART + RLENGTH, 1) !~ /[A-Za-z0-9_]/) &&
            (name in errnos) && !(name in seen)) {
            seen[name] = 1
            names = names (names == "" ? "" : ", ") name
        }
        s = substr(s, RSTART + RLENGTH)
    }
    return names
}

function mentions_errno(s) { return errno_names(s) != "" || s ~ /errno/ }

function section_return(text, returns_void,    units, k, out, j, any_errno, taken) {
    units = split_units(text)
    out = ""
    taken = 0
    for (k = 1; k <= units; ++k) {
        # The result sentences; for a function with a result, the first sentence too (it says
        # what a success gives), those that begin "On 0, ..." and a sentence that goes on from a
        # taken one ("Otherwise ...").
        if (unit_item[k] || !(is_result(unit_text[k]) || (k == 1 && !returns_void) ||
                              unit_text[k] ~ /^On -?[0-9]/ ||
                              (taken == k - 1 && unit_text[k] ~ /^(Otherwise|Else)/)))
            continue
        taken = k
        if (unit_intro[k]) {
            any_errno = 0
            for (j = k + 1; j <= units && unit_item[j]; ++j)
                any_errno = any_errno || mentions_errno(unit_text[j])
            if (any_errno) {
                out = out ".PP\n" text_line(roff_text(substr(unit_text[k], 1, length(unit_text[k]) - 1))) \
                      " (see \\fBERRORS\\fR).\n"
                continue
            }
            out = out ".PP\n" text_line(roff_text(unit_text[k])) "\n"
            for (j = k + 1; j <= units && unit_item[j]; ++j)
                out = out ".IP \\(bu 2\n" text_line(roff_text(unit_text[j])) "\n"
            continue
        }
        out = out ".PP\n" text_line(roff_text(unit_text[k])) "\n"
    }
    if (out == "")
        out = returns_void ? ".PP\nThe function returns no value.\n" \
                           : ".PP\nSee \\fBDESCRIPTION\\fR.\n"
    return out
}

function section_errors(text,    units, k, out, names, body, tag, rest) {
    units = split_units(text)
    out = ""
    for (k = 1; k <= units; ++k) {
        if (!mentions_errno(unit_text[k]))
            continue
        names = errno_names(unit_text[k])
        body = unit_text[k]
        # An item that begins with errno names ("EINVAL: why", "ENOMEM when ...") is tagged
        # with them; another item stays an item (the names it holds may be ones it excludes);
        # a sentence is tagged with the names it gives.
        tag = ""
        if (unit_item[k]) {
            if (match(body, /^E[A-Z0-9]+(, E[A-Z0-9]+)*(: | )/)) {
                tag = trim(substr(body, 1, RLENGTH))
                rest = substr(body, RLENGTH + 1)
                sub(/:$/, "", tag)
                if (errno_names(tag) != "")
                    body = rest
                else
                    tag = ""
            }
        } else if (!unit_intro[k])
            tag = names
        if (tag != "")
            out = out ".TP 7\n" text_line("\\fB" tag "\\fR") "\n" text_line(roff_text(body)) "\n"
        else if (unit_item[k])
            out = out ".IP \\(bu 7\n" text_line(roff_text(body)) "\n"
        else
            out = out ".PP\n" text_line(roff_text(body)) "\n"
    }
    if (out == "")
        out = ".PP\nNo errno value is part of this function's contract.\n"
    return out
}

# ---- The header ---------------------------------------------------------------------------------

function add_see(entry, name) {
    if (index(" " see[entry] " ", " " name " ") == 0)
        see[entry] = see[entry] (see[entry] == "" ? "" : " ") name
}

{ lines[++n] = $0 }

END {
    if (failed)
        exit 1
    split("E2BIG EACCES EADDRINUSE EAGAIN EBADF EBUSY ECANCELED ECHILD EDEADLK EDOM EEXIST " \
          "EFAULT EFBIG EILSEQ EINPROGRESS EINTR EINVAL EIO EISDIR ELOOP EMFILE EMLINK EMSGSIZE " \
          "ENAMETOOLONG ENFILE ENODATA ENODEV ENOENT ENOEXEC ENOLCK ENOMEM ENOSPC ENOSYS ENOTBLK " \
          "ENOTDIR ENOTEMPTY ENOTSUP ENOTTY ENXIO EOPNOTSUPP EOVERFLOW EPERM EPIPE ERANGE EROFS " \
          "ESPIPE ESRCH ESTALE ETIMEDOUT ETXTBSY EWOULDBLOCK EXDEV", list, " ")
    for (k in list)
        errnos[list[k]] = 1

    groups = 0
    entries = 0
    filedoc = ""
    pending_macros = ""
    pending_macros_doc = ""
    i = 1
    while (i <= n && lines[i] !~ /^\/\* /)
        ++i
    if (i <= n) {
        k = comment_end(i)
        filedoc = comment_text(i, k)
        i = k + 1
    }
    for (; i <= n; ++i) {
        line = lines[i]
        if (line ~ /^\/\* -+ .* -+ \*\/$/) {
            title = line
            sub(/^\/\* -+ /, "", title)
            sub(/ -+ \*\/$/, "", title)
            gtitle[++groups] = title
            gnote[groups] = ""
            continue
        }
        if (line !~ /^\/\* /)
            continue
        k = comment_end(i)
        text = comment_text(i, k)
        j = k + 1
        if (blank(j)) {
            # A comment on its own: the family's common rules.
            if (groups > 0)
                gnote[groups] = gnote[groups] (gnote[groups] == "" ? "" : "\n\n") text
            i = k
            continue
        }
        if (lines[j] ~ /^#define /) {
            block = ""
            for (; j <= n && lines[j] ~ /^#define /; ++j)
                block = block lines[j] "\n"
            if (groups == 0) {
                version_doc = text
                version_macros = block
            } else {
                pending_macros_doc = text
                pending_macros = block
            }
            i = j - 1
            continue
        }
        if (lines[j] ~ /^typedef struct /) {
            e = ++entries
            kind[e] = "type"
            doc[e] = text
            group[e] = groups
            body = ""
            for (; j <= n; ++j) {
                body = body lines[j] "\n"
                if (lines[j] ~ /^} [A-Za-z_]+;/)
                    break
            }
            name = lines[j]
            sub(/^} /, "", name)
            sub(/;.*/, "", name)
            names[e] = name
            synopsis[e] = body
            macros[e] = pending_macros
            macros_doc[e] = pending_macros_doc
            pending_macros = ""
            pending_macros_doc = ""
            owner[name] = e
            types[++type_count] = name
            i = j
            continue
        }
        if (lines[j] !~ /^KN_API /) {
            i = k
            continue
        }
        e = ++entries
        kind[e] = "function"
        doc[e] = text
        group[e] = groups
        names[e] = ""
        synopsis[e] = ""
        returns_void[e] = 1
        while (j <= n && lines[j] ~ /^KN_API /) {
            decl = lines[j]
            # Continuation lines are aligned under the "(" of a line that began with "KN_API ".
            while (decl !~ /;[ \t]*$/ && j < n) {
                cont = lines[++j]
                sub(/^       /, "", cont)
                decl = decl "\n" cont
            }
            ++j
            sub(/^KN_API /, "", decl)
            gsub(/ KN_NOEXCEPT/, "", decl)
            # The declared name: the word before the first "(".
            head = substr(decl, 1, index(decl, "(") - 1)
            sub(/[ \t]+$/, "", head)
            match(head, /[A-Za-z_][A-Za-z0-9_]*$/)
            name = substr(head, RSTART)
            returns_void[e] = returns_void[e] && head ~ /^void +[A-Za-z]/
            names[e] = names[e] (names[e] == "" ? "" : " ") name
            synopsis[e] = synopsis[e] decl "\n"
            owner[name] = e
            functions[++function_count] = name
        }
        i = j - 1
    }
    if (entries == 0)
        fail("no declarations found")

    # SEE ALSO: the library's names a page's comment mentions, and the types its synopsis uses.
    for (e = 1; e <= entries; ++e) {
        s = doc[e] " " synopsis[e] " " macros_doc[e]
        while (match(s, /KN[A-Z][A-Za-z0-9]*|FILES/)) {
            name = substr(s, RSTART, RLENGTH)
            s = substr(s, RSTART + RLENGTH)
            if ((name in owner) && owner[name] != e)
                add_see(e, names[owner[name]] ~ / / ? first_word(names[owner[name]]) : name)
        }
    }
    for (e = 1; e <= entries; ++e)
        if (kind[e] == "function")
            for (t = 1; t <= type_count; ++t)
                if (index(synopsis[e], types[t]) > 0)
                    add_see(owner[types[t]], first_word(names[e]))

    for (e = 1; e <= entries; ++e)
        write_page(e)
    write_overview()
}

function first_word(s) {
    sub(/ .*/, "", s)
    return s
}

# The NAME line's summary: the comment's first sentence up to a colon, shortened by its asides
# and then at commas while it is longer than 110 characters.
function summary(text,    s, cut) {
    s = text
    gsub(/\n/, " ", s)
    if (match(s, /[^.]\. /))
        s = substr(s, 1, RSTART)
    sub(/\.$/, "", s)
    sub(/^KN_Tool: /, "", s)
    s = cut_outside_parentheses(s)
    while (length(s) > 110 && match(s, / \([^()]*\)/))
        s = substr(s, 1, RSTART - 1) substr(s, RSTART + RLENGTH)
    while (length(s) > 110 && match(s, /, [^,]*$/))
        s = substr(s, 1, RSTART - 1)
    if (substr(s, 1, 2) !~ /^[A-Z][A-Z]/)
        s = tolower(substr(s, 1, 1)) substr(s, 2)
    return s
}

# s up to its first ":" or ";" that stands outside parentheses.
function cut_outside_parentheses(s,    k, c, depth) {
    depth = 0
    for (k = 1; k <= length(s); ++k) {
        c = substr(s, k, 1)
        if (c == "(")
            ++depth
        else if (c == ")" && depth > 0)
            --depth
        else if ((c == ":" || c == ";") && depth == 0)
            return substr(s, 1, k - 1)
    }
    return s
}

# Code reads better unjustified.
function header_of(title) {
    return ".TH " title " 3 " date " \"KN_Tool " version "\" \"KN_Tool Library Functions\"\n" \
           ".ad l\n"
}

function see_also(e,    out, count, parts, k) {
    out = ""
    count = split(see[e], parts, " ")
    for (k = 1; k <= count; ++k)
        out = out text_line("\\fB\\%" parts[k] "\\fR(3),") "\n"
    return out text_line("\\fBKN_Tool\\fR(3)") "\n"
}

function example(name,    path, line, out, got) {
    path = examples "/" name ".c"
    out = ""
    while ((got = (getline line < path)) > 0)
        out = out text_line(roff_code(line)) "\n"
    if (got < 0)
        fail("no example " path " for " name)
    close(path)
    return ".in +4n\n.EX\n" out ".EE\n.in\n"
}

function family_rules(e) {
    return gnote[group[e]] == "" ? "" : render(gnote[group[e]])
}

function write_page(e,    page, first, out, count, parts, k, line) {
    first = first_word(names[e])
    page = out_dir() "/" first ".3"
    out = ".\\\" Generated from include/KN_Tool.h; edit the header's comment, not this page.\n"
    out = out header_of(first)
    out = out ".SH NAME\n"
    count = split(names[e], parts, " ")
    line = ""
    for (k = 1; k <= count; ++k)
        line = line (k > 1 ? ", " : "") parts[k]
    out = out text_line(line " \\- " roff_text(summary(doc[e]))) "\n"
    out = out ".SH SYNOPSIS\n.nf\n" text_line("\\fB#include <KN_Tool.h>\\fR") "\n.PP\n"
    if (macros[e] != "")
        out = out code_lines(macros[e]) ".PP\n"
    out = out code_lines(synopsis[e], kind[e] == "function") ".fi\n"
    out = out ".SH DESCRIPTION\n" render(doc[e])
    if (kind[e] == "type") {
        if (macros[e] != "") {
            out = out render(macros_doc[e]) describe_members(macros[e])
        }
        out = out ".PP\nThe fields:\n" describe_members(synopsis[e])
    } else {
        out = out family_rules(e)
        out = out ".SH RETURN VALUE\n" section_return(doc[e], returns_void[e])
        out = out ".SH ERRORS\n" section_errors(doc[e])
        out = out ".SH EXAMPLE\n" example(first)
    }
    out = out ".SH SEE ALSO\n" see_also(e)
    printf "%s", out > page
    close(page)
    for (k = 2; k <= count; ++k) {
        page = out_dir() "/" parts[k] ".3"
        printf ".so man3/%s.3\n", first > page
        close(page)
    }
    if (kind[e] == "type")
        link_members(macros[e], first)
}

# Lines of declarations as code; with `bold`, each declared function's name in bold.
function code_lines(block, bold,    count, parts, k, line, out) {
    count = split(block, parts, "\n")
    out = ""
    for (k = 1; k <= count; ++k) {
        line = parts[k]
        if (line == "" && k == count)
            continue
        line = roff_code(line)
        if (bold && match(line, /KN[A-Za-z0-9]*\(/))
            line = substr(line, 1, RSTART - 1) "\\fB" substr(line, RSTART, RLENGTH - 1) "\\fR" \
                   substr(line, RSTART + RLENGTH - 1)
        out = out text_line(line) "\n"
    }
    return out
}

# A list of the members of a struct or a block of macros, each with its trailing comment.
function describe_members(block,    count, parts, k, line, name, comment, out, value) {
    count = split(block, parts, "\n")
    out = ""
    for (k = 1; k <= count; ++k) {
        line = parts[k]
        if (!match(line, /\/\* .* \*\/$/))
            continue
        comment = substr(line, RSTART + 3, RLENGTH - 6)
        line = substr(line, 1, RSTART - 1)
        if (line ~ /^#define /) {
            name = line
            sub(/^#define /, "", name)
            sub(/ .*/, "", name)
            value = line
            sub(/^#define [A-Za-z0-9_]+ +/, "", value)
            name = name " " trim(value)
        } else {
            sub(/;[ \t]*$/, "", line)
            match(line, /[A-Za-z_][A-Za-z0-9_]*$/)
            name = substr(line, RSTART)
        }
        out = out ".TP\n" text_line("\\fB" roff_code(name) "\\fR") "\n" \
              text_line(roff_text(comment)) "\n"
    }
    return out
}

# Pages for the macros of a block, each a link to the page that describes them.
function link_members(block, target,    count, parts, k, name, page) {
    count = split(block, parts, "\n")
    for (k = 1; k <= count; ++k) {
        if (parts[k] !~ /^#define /)
            continue
        name = parts[k]
        sub(/^#define /, "", name)
        sub(/ .*/, "", name)
        page = out_dir() "/" name ".3"
        printf ".so man3/%s.3\n", target > page
        close(page)
    }
}

function out_dir() { return out }

function write_overview(    page, o, g, e, count, parts, k) {
    page = out_dir() "/KN_Tool.3"
    o = ".\\\" Generated from include/KN_Tool.h; edit the header's comments, not this page.\n"
    o = o header_of("KN_Tool")
    o = o ".SH NAME\n" text_line("KN_Tool \\- " roff_text(summary(filedoc))) "\n"
    o = o ".SH SYNOPSIS\n.nf\n" text_line("\\fB#include <KN_Tool.h>\\fR") "\n.fi\n"
    o = o ".PP\n" text_line("Link with \\fI\\-lKN_Tool\\fR (pkg\\-config: \\fIKN_Tool\\fR; CMake: \\fIKN_Tool::KN_Tool\\fR).") "\n"
    o = o ".SH DESCRIPTION\n" render(filedoc)
    if (version_macros != "") {
        o = o ".SS Version\n" render(version_doc) describe_members(version_macros)
    }
    for (g = 1; g <= groups; ++g) {
        o = o ".SS " roff_text(gtitle[g]) "\n"
        if (gnote[g] != "")
            o = o render(gnote[g])
        o = o ".PP\n"
        for (e = 1; e <= entries; ++e) {
            if (group[e] != g)
                continue
            count = split(names[e], parts, " ")
            for (k = 1; k <= count; ++k)
                o = o ".TP\n" text_line("\\fB\\%" parts[k] "\\fR(3)") "\n" \
                      text_line(roff_text(summary(doc[e]))) "\n"
        }
    }
    o = o ".SH SEE ALSO\n"
    for (e = 1; e <= entries; ++e) {
        count = split(names[e], parts, " ")
        for (k = 1; k <= count; ++k)
            o = o text_line("\\fB\\%" parts[k] "\\fR(3)" (e == entries && k == count ? "" : ",")) "\n"
    }
    printf "%s", o > page
    close(page)
    # The header's own name finds the same page.
    page = out_dir() "/KN_Tool.h.3"
    printf ".so man3/KN_Tool.3\n" > page
    close(page)
    if (version_macros != "")
        link_members(version_macros, "KN_Tool")
}
