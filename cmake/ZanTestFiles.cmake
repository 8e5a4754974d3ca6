# The test files of tests/unit, tests/sim and tests/system build into one executable per folder.
# These functions give one file's executable what that file alone needs; a file that does not
# exist is ignored.
#   zan_test_executable(<file name without .cpp> <variable>)  the executable's target, or empty
#   zan_test_depends(<file name> <target>...)                  built before the file's tests run
#   zan_test_link_libraries(<file name> <library>...)
#   zan_test_sources(<file name> <source>...)
#   zan_test_alone(<file name>...)                          compiled apart from its folder's batches

# Test code is compiled, not optimised: the driver and the simulator it drives keep their own
# flags, and a test file compiles in a third of the time at -O0. Its debug information, like the
# benchmarks' and the simulator's, is line tables only: backtraces, sanitizer reports and
# stepping keep file and line, and a file compiles in a fifth less time without the variables'
# and types' descriptions (-DZAN_DEBUG_INFO=-g for them). The driver and zan-sim's own code keep
# the build type's.
set(ZAN_DEBUG_INFO -g1 CACHE STRING "Debug information flag of the tests, benchmarks and simulator")
set(ZAN_TEST_CODE_FLAGS -O0 ${ZAN_DEBUG_INFO})

# A folder's test files compile in batches, each batch one translation unit: GoogleTest's
# templates, the JSON library and the fixtures' headers are then compiled once a batch instead of
# once a file, which halves the test code's compile time. So a name that a file keeps to itself
# (in its anonymous namespace) must be unique in its folder.
option(ZAN_TEST_BATCHES "Compile each folder's test files in batches (unity build)" ON)
set(ZAN_TEST_BATCH_SIZE 6 CACHE STRING "Test files in one batch")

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

# A file whose headers do not mix with its folder's others (the SDK's <pegdser.h>, whose codes are
# macros of names the driver's headers declare) compiles on its own.
function(zan_test_alone)
    foreach(name ${ARGN})
        zan_test_executable(${name} target)
        if(target)
            get_property(file GLOBAL PROPERTY ZAN_TEST_FILE_${name})
            set_source_files_properties(${file} TARGET_DIRECTORY ${target}
                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
    endforeach()
endfunction()
