# Lays out the demo game's build folder (the game and a block of incompressible data, whose
# download one can watch) and publishes it with murvek-publish: the game archive and
# version.txt in the output folder.
#   cmake -DGAME=<binary> -DVERSION=<text> -DDATA_BYTES=<n> -DPUBLISH=<murvek-publish>
#         -DOUT=<folder> -P pack.cmake
set(stage ${OUT}/game-build)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/MurvekLite_Data)
file(COPY_FILE ${GAME} ${stage}/MurvekLite.x86_64)
execute_process(COMMAND head -c ${DATA_BYTES} /dev/urandom
                OUTPUT_FILE ${stage}/MurvekLite_Data/demo.pak RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "making the demo game data failed")
endif()
execute_process(COMMAND ${PUBLISH} game --from ${stage} --version ${VERSION} --out ${OUT}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "publishing the demo game failed")
endif()
file(REMOVE_RECURSE ${stage})
