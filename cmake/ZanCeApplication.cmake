# zan_add_ce_application(NAME SOURCES file... [BOARD file] [ENTRY function] [C_STANDARD n]
#                        [CXX_STANDARD n])
#
# NAME_sources is the object library of the application's own sources, for its compile options.
#
# Builds a CE application program against the simulated device: SOURCES compile against the
# SDK's stand-in headers (sdk/include) as they would against the SDK's on the target, the
# program's entry function (ENTRY, default main; wmain takes wide arguments, WinMain the
# command line) runs on a
# simulated application thread of a device booted from BOARD (default: the built-in board), and
# the program exits with the entry function's result. ZAN_CE_BOARD in the environment picks
# another board at run time.
function(zan_add_ce_application name)
    cmake_parse_arguments(PARSE_ARGV 1 app "" "BOARD;ENTRY;C_STANDARD;CXX_STANDARD" "SOURCES")
    if(NOT app_SOURCES)
        message(FATAL_ERROR "zan_add_ce_application(${name}): SOURCES is required")
    endif()
    if(NOT app_ENTRY)
        set(app_ENTRY main)
    endif()
    set(renamed zan_ce_entry)
    if(app_ENTRY STREQUAL "wmain")
        set(renamed zan_ce_wentry)
    elseif(app_ENTRY STREQUAL "WinMain")
        set(renamed zan_ce_winentry)
    endif()
    set(board "")
    if(app_BOARD)
        get_filename_component(board ${app_BOARD} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    endif()

    # The application's own sources, as it wrote them; only its entry function is renamed.
    add_library(${name}_sources OBJECT ${app_SOURCES})
    target_include_directories(${name}_sources PRIVATE ${ZAN_SDK_INCLUDE_DIR})
    target_compile_definitions(${name}_sources PRIVATE ${app_ENTRY}=${renamed})
    target_compile_options(${name}_sources PRIVATE -Wall -Wextra)
    if(app_C_STANDARD)
        set_target_properties(${name}_sources PROPERTIES C_STANDARD ${app_C_STANDARD}
            C_EXTENSIONS OFF)
    endif()
    if(app_CXX_STANDARD)
        set_target_properties(${name}_sources PROPERTIES CXX_STANDARD ${app_CXX_STANDARD}
            CXX_EXTENSIONS OFF)
    endif()

    add_executable(${name} ${ZAN_CEAPP_MAIN} $<TARGET_OBJECTS:${name}_sources>)
    target_compile_definitions(${name} PRIVATE ZAN_CE_NAME="${name}" ZAN_CE_BOARD="${board}")
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE zan_ceapp)
    target_compile_options(${name} PRIVATE ${ZAN_HOST_FLAGS})
    add_dependencies(${name} QLX4470Ce50)
endfunction()
