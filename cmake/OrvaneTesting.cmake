# orvane_add_gtest(<name> LABELS <labels...> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>] [SERIAL])
# Builds one GoogleTest executable and registers its tests with CTest under
# its first label. Every test runs with HOME pointed at a fresh folder inside the build tree, so no test
# touches the user's files. SERIAL runs each of its tests alone: for tests that start several heavy processes
# and have time limits that a busy machine would break.
function(orvane_add_gtest name)
    cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    orvane_target_warnings(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} orvane_test_support GTest::gtest GTest::gtest_main GTest::gmock)
    set(home "${CMAKE_BINARY_DIR}/test-home/${name}")
    file(MAKE_DIRECTORY "${home}")
    # gtest_discover_tests passes properties through a generated script that splits list values, so each
    # property here holds a single value: the first label, and HOME alone (the XDG folders default to
    # folders inside HOME; scripts/test.sh unsets any XDG variables of the caller).
    list(GET ARG_LABELS 0 label)
    set(serial FALSE)
    if(ARG_SERIAL)
        set(serial TRUE)
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 120
        PROPERTIES
            LABELS "${label}"
            TIMEOUT ${ARG_TIMEOUT}
            RUN_SERIAL ${serial}
            ENVIRONMENT "HOME=${home}")
endfunction()
