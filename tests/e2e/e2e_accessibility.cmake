# What a screen reader hears from the real launcher: its accessibility tree in each state; and
# the folder chooser on small and scaled screens, and through the desktop's portal. They need
# the e2e port like the flows, a session bus of their own (dbus-run-session) and the system's
# python with python3-pyatspi, which tools/deps.sh installs with at-spi2-core.

# After e2e.cmake (the files are included in name order), whose config file the tests read.
if(NOT DEFINED _e2e_config)
  return()
endif()
find_program(MURVEK_DBUS_RUN_SESSION dbus-run-session)
find_program(MURVEK_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(MURVEK_SYSTEM_PYTHON)
  execute_process(COMMAND ${MURVEK_SYSTEM_PYTHON} -c "import pyatspi"
                  RESULT_VARIABLE _pyatspi_missing OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT MURVEK_DBUS_RUN_SESSION OR NOT MURVEK_SYSTEM_PYTHON OR _pyatspi_missing)
  message(STATUS "accessibility tests off: they need dbus-run-session and python3-pyatspi "
                 "(tools/deps.sh test)")
  return()
endif()

foreach(flow tree chooser_fits chooser_portal)
  add_test(NAME e2e.accessibility.${flow}
           COMMAND ${MURVEK_DBUS_RUN_SESSION} -- ${MURVEK_SYSTEM_PYTHON} -B
                   ${CMAKE_CURRENT_SOURCE_DIR}/e2e/accessibility.py ${flow}
                   ${_e2e_config})
  set_tests_properties(e2e.accessibility.${flow} PROPERTIES LABELS "e2e;accessibility"
                       RUN_SERIAL TRUE TIMEOUT 240 SKIP_RETURN_CODE 77
                       ENVIRONMENT PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/e2e)
endforeach()
