# orvane_add_fuzzer(<name> SOURCE <file> LIBS <targets...> SECONDS <s> CORPUS <seed folder>)
# Builds one libFuzzer target (clang) and registers a bounded run of it with CTest under the label "fuzz".
# New inputs go to a corpus folder in the build tree; the seeds stay as they are. HOME points into the build
# tree, so that code which writes to the application-data folder stays out of the user's files.
# The seed is fixed by default, so that a clean build's run walks the same inputs every time and a failure in
# CI can be replayed; ORVANE_FUZZ_SEED=0 asks libFuzzer for a new seed each run (for longer exploring runs).
set(ORVANE_FUZZ_SEED 1 CACHE STRING "libFuzzer seed of the CTest fuzz runs (0: a new one each run)")

function(orvane_add_fuzzer name)
    cmake_parse_arguments(ARG "" "SOURCE;SECONDS;CORPUS" "LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    orvane_target_warnings(${name})

    set(work_corpus "${CMAKE_CURRENT_BINARY_DIR}/corpus-${name}")
    set(home "${CMAKE_CURRENT_BINARY_DIR}/home-${name}")
    file(MAKE_DIRECTORY "${work_corpus}" "${home}")
    add_test(NAME ${name}
        COMMAND ${name} -max_total_time=${ARG_SECONDS} -seed=${ORVANE_FUZZ_SEED} -timeout=10 -rss_limit_mb=2048 "${work_corpus}" "${ARG_CORPUS}")
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300 ENVIRONMENT "HOME=${home}")
endfunction()
