# Packs the demo game and its version.txt into the game archive; the zip records Unix modes,
# so the game stays executable once the launcher unpacks it.
# A block of incompressible game data gives the download a size whose progress one can watch.
#   cmake -DGAME=<binary> -DVERSION=<text> -DDATA_BYTES=<n> -DOUT=<zip> -P pack.cmake
get_filename_component(out_dir ${OUT} DIRECTORY)
set(stage ${out_dir}/pack-stage)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage})
file(COPY_FILE ${GAME} ${stage}/MurvekLite.x86_64)
file(CHMOD ${stage}/MurvekLite.x86_64 PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(WRITE ${stage}/version.txt "${VERSION}\n")
file(CHMOD ${stage}/version.txt PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(MAKE_DIRECTORY ${stage}/MurvekLite_Data)
execute_process(COMMAND head -c ${DATA_BYTES} /dev/urandom
                OUTPUT_FILE ${stage}/MurvekLite_Data/demo.pak RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "making the demo game data failed")
endif()
file(REMOVE ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT} --format=zip MurvekLite.x86_64
                        version.txt MurvekLite_Data
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "packing ${OUT} failed")
endif()
file(REMOVE_RECURSE ${stage})
