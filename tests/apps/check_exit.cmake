# Runs PROGRAM (with ARGS, a ;-list) and passes when it exits with EXIT.
execute_process(COMMAND ${PROGRAM} ${ARGS} RESULT_VARIABLE result OUTPUT_VARIABLE output
    ERROR_VARIABLE errors)
if(NOT result EQUAL EXIT)
    message(FATAL_ERROR "${PROGRAM} exited with ${result}, not ${EXIT}\n${output}${errors}")
endif()
if(MATCH AND NOT errors MATCHES "${MATCH}")
    message(FATAL_ERROR "${PROGRAM}: stderr does not match '${MATCH}':\n${errors}")
endif()
