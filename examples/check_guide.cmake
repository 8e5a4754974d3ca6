# Passes when GUIDE holds the whole text of each of FILES.
file(READ ${GUIDE} guide)
foreach(f ${FILES})
    file(READ ${f} text)
    string(FIND "${guide}" "${text}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${GUIDE} does not show ${f} as it is")
    endif()
endforeach()
