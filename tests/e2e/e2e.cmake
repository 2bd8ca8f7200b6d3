# End-to-end tests: the real launcher under WebKitWebDriver against the local download server.
# They need the base URL to name a loopback port, which their server then takes; each test has
# the port to itself (RUN_SERIAL), and no other test may run meanwhile: a launcher started by
# another test would ask the same server.

string(REGEX MATCH "^https://(localhost|127\\.0\\.0\\.1):([0-9]+)/downloads$" _e2e_url
       "${MURVEK_DOWNLOAD_BASE_URL}")
if(NOT _e2e_url)
  message(STATUS "e2e tests off: MURVEK_DOWNLOAD_BASE_URL is not https://localhost:<port>/downloads")
  return()
endif()
set(MURVEK_E2E_PORT ${CMAKE_MATCH_2})
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The launcher a self-update brings: another build tree, another version, the same server.
set(MURVEK_E2E_NEXT_VERSION "${MURVEK_LAUNCHER_VERSION}-next")
set(_next_dir ${CMAKE_BINARY_DIR}/e2e-next-launcher)
add_custom_target(murvek_e2e_next_launcher ALL
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR} -B ${_next_dir} -G ${CMAKE_GENERATOR}
          -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
          -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DMURVEK_BUILD_TESTS=OFF
          -DMURVEK_AUTOMATION=ON -DMURVEK_SANITIZE=${MURVEK_SANITIZE}
          -DMURVEK_LAUNCHER_VERSION=${MURVEK_E2E_NEXT_VERSION}
          -DMURVEK_RELEASE_PUBLIC_KEYS=${MURVEK_RELEASE_PUBLIC_KEYS}
          -DMURVEK_RELEASE_ROOT_KEYS=${MURVEK_RELEASE_ROOT_KEYS}
          -DMURVEK_DOWNLOAD_BASE_URL=${MURVEK_DOWNLOAD_BASE_URL} > ${_next_dir}.configure.log
  COMMAND ${CMAKE_COMMAND} --build ${_next_dir} --target murvek-launcher
  BYPRODUCTS ${_next_dir}/murvek-launcher
  COMMENT "Building the launcher ${MURVEK_E2E_NEXT_VERSION} for the self-update test"
  USES_TERMINAL)

# A launcher built with keys is served signed releases: the private key lies beside the public
# one, as murvek-publish keygen and tools/release_key.sh leave them.
set(_e2e_signing_key "")
if(MURVEK_RELEASE_PUBLIC_KEYS)
  get_filename_component(_key_dir ${MURVEK_RELEASE_PUBLIC_KEYS} DIRECTORY)
  get_filename_component(_key_stem ${MURVEK_RELEASE_PUBLIC_KEYS} NAME_WE)
  if(EXISTS ${_key_dir}/${_key_stem}.key)
    set(_e2e_signing_key ${_key_dir}/${_key_stem}.key)
  else()
    message(STATUS "e2e tests off: the launcher takes signed releases only, and there is no "
                   "${_key_dir}/${_key_stem}.key to sign them")
    return()
  endif()
endif()

# A launcher built with a root is served key lists signed by the root's private key beside it;
# without one the flow that rotates the root skips.
set(_e2e_root_key "")
if(MURVEK_RELEASE_ROOT_KEYS)
  get_filename_component(_root_dir ${MURVEK_RELEASE_ROOT_KEYS} DIRECTORY)
  get_filename_component(_root_stem ${MURVEK_RELEASE_ROOT_KEYS} NAME_WE)
  if(EXISTS ${_root_dir}/${_root_stem}.key)
    set(_e2e_root_key ${_root_dir}/${_root_stem}.key)
  endif()
endif()

set(_e2e_config ${CMAKE_BINARY_DIR}/e2e-config.json)
file(GENERATE OUTPUT ${_e2e_config} CONTENT "{
  \"launcher\": \"$<TARGET_FILE:murvek-launcher>\",
  \"launcher_version\": \"${MURVEK_LAUNCHER_VERSION}\",
  \"next_launcher\": \"${_next_dir}/murvek-launcher\",
  \"next_version\": \"${MURVEK_E2E_NEXT_VERSION}\",
  \"server\": \"$<TARGET_FILE:murvek_download_server>\",
  \"zip\": \"${CMAKE_BINARY_DIR}/demo/MurvekLite_linux.zip\",
  \"port\": ${MURVEK_E2E_PORT},
  \"screenshots\": \"${CMAKE_BINARY_DIR}/screenshots\",
  \"nginx_site\": \"${CMAKE_SOURCE_DIR}/packaging/nginx/murvek-downloads.conf\",
  \"publish\": \"$<TARGET_FILE:murvek-publish>\",
  \"signing_key\": \"${_e2e_signing_key}\",
  \"root_key\": \"${_e2e_root_key}\"
}
")

foreach(flow download_server first_install_and_play game_update delta_update close_during_download
             self_update tampered_archive tampered_appimage reload_during_install second_launcher
             web_process_crash rotated_root unreachable_server
             install_fails_after_reload_and_crash)
  add_test(NAME e2e.${flow}
           COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_CURRENT_SOURCE_DIR}/e2e/flows.py ${flow}
                   ${_e2e_config})
  set_tests_properties(e2e.${flow} PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT 180
                       SKIP_RETURN_CODE 77)
endforeach()

# Once more under Wayland (tools/test.sh runs them under a headless weston; elsewhere they skip):
# the flows that need no folder chooser, which only X lets a test type into.
foreach(flow game_update close_during_download self_update)
  add_test(NAME e2e.wayland.${flow}
           COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_CURRENT_SOURCE_DIR}/e2e/flows.py ${flow}
                   ${_e2e_config} --wayland)
  set_tests_properties(e2e.wayland.${flow} PROPERTIES LABELS "e2e;wayland" RUN_SERIAL TRUE
                       TIMEOUT 180 SKIP_RETURN_CODE 77)
endforeach()

# The same flows against Debian's nginx with the production site file, on the same port (the
# launcher's base URL is compiled in); nginx_site checks the headers the file promises.
find_program(MURVEK_NGINX nginx PATHS /usr/sbin /sbin)
if(MURVEK_NGINX)
  foreach(flow nginx_site first_install_and_play game_update delta_update self_update
               tampered_archive tampered_appimage)
    add_test(NAME e2e.nginx.${flow}
             COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_CURRENT_SOURCE_DIR}/e2e/flows.py ${flow}
                     ${_e2e_config} --server=nginx)
    set_tests_properties(e2e.nginx.${flow} PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT 180
                         SKIP_RETURN_CODE 77)
  endforeach()
else()
  message(STATUS "e2e tests against nginx off: no nginx (tools/deps.sh test installs nginx-light)")
endif()
