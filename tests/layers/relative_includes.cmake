# Fails on a quoted include of src that climbs out of its own folder ("../update/x.hpp"): the
# compiler finds such a header beside the including file whatever the library's include paths
# are, so the include rules above would never see it.
#   cmake -DSOURCE_DIR=... -P this
if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
file(GLOB_RECURSE files ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.hpp ${SOURCE_DIR}/src/*.h
     ${SOURCE_DIR}/src/*.c ${SOURCE_DIR}/src/*.in)
set(failures "")
foreach(file IN LISTS files)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    if(header MATCHES "(^|/)\\.\\.(/|$)")
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
      string(APPEND failures "${shown}: #include \"${header}\" leaves its folder; name the "
                             "header from its library's root instead\n")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
