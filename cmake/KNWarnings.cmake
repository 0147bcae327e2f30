# Warnings for the project's own targets (not for third-party sources built beside). They are
# errors only where KN_WERROR asks for it: the presets do, a packager on a newer compiler need not.
option(KN_WERROR "Treat the project's warnings as errors" OFF)

# kn_warnings(target [STRICT]): STRICT adds the conversion, shadowing and cast checks that the
# library and the host programs pass; tests and benchmarks keep the common set.
function(kn_warnings target)
    cmake_parse_arguments(PARSE_ARGV 1 KN "STRICT" "" "")
    set(flags -Wall -Wextra)
    if(KN_STRICT)
        list(APPEND flags -Wshadow -Wconversion -Wpedantic $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>)
    endif()
    if(KN_WERROR)
        list(APPEND flags -Werror)
    endif()
    target_compile_options(${target} PRIVATE ${flags})
endfunction()
