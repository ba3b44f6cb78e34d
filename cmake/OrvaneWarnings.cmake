# Warnings for the project's own sources only; third-party code compiled into
# the same targets (JUCE modules) keeps its own flags.
set(ORVANE_WARNING_FLAGS -Wall -Wextra)

function(orvane_add_warnings)
    foreach(source IN LISTS ARGN)
        set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS ${ORVANE_WARNING_FLAGS})
    endforeach()
endfunction()

function(orvane_target_warnings target)
    target_compile_options(${target} PRIVATE ${ORVANE_WARNING_FLAGS})
endfunction()
