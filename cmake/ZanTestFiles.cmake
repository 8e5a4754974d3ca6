# The test files of tests/unit, tests/sim and tests/system build into one executable per folder.
# These functions give one file's executable what that file alone needs; a file that does not
# exist is ignored.
#   zan_test_executable(<file name without .cpp> <variable>)  the executable's target, or empty
#   zan_test_depends(<file name> <target>...)                  built before the file's tests run
#   zan_test_link_libraries(<file name> <library>...)
#   zan_test_sources(<file name> <source>...)

# Test code is compiled, not optimised: the driver and the simulator it drives keep their own
# flags, and a test file compiles in a third of the time at -O0.
set(ZAN_TEST_CODE_FLAGS -O0)

function(zan_test_executable name variable)
    get_property(target GLOBAL PROPERTY ZAN_TEST_EXECUTABLE_${name})
    set(${variable} "${target}" PARENT_SCOPE)
endfunction()

function(zan_test_depends name)
    zan_test_executable(${name} target)
    if(target)
        add_dependencies(${target} ${ARGN})
    endif()
endfunction()

function(zan_test_link_libraries name)
    zan_test_executable(${name} target)
    if(target)
        target_link_libraries(${target} PRIVATE ${ARGN})
    endif()
endfunction()

function(zan_test_sources name)
    zan_test_executable(${name} target)
    if(target)
        target_sources(${target} PRIVATE ${ARGN})
    endif()
endfunction()
