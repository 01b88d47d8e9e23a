# The install tree: bin/, config/, lib/common/config/, lib/Linux/config/,
# lib/Linux/upgrade/, lib64/, log/, tools/zil/. Data folders are copied as
# they stand in the source tree, so a path inside the tree is the path inside
# the install root.

set(KELO_DATA_DIRS config lib/common/config lib/Linux/config)
foreach(dir ${KELO_DATA_DIRS})
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${dir})
    continue()
  endif()
  install(DIRECTORY ${dir}/ DESTINATION ${dir}
          FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
          PATTERN "tests" EXCLUDE PATTERN "CMakeLists.txt" EXCLUDE)
endforeach()
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/zil/data)
  install(DIRECTORY tools/zil/data/ DESTINATION tools/zil
          FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/bin/RedfishServer/MockupData)
  # Templates and schemas are public and read by the agent user after its drop.
  install(DIRECTORY bin/RedfishServer/MockupData DESTINATION bin/RedfishServer
          FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endif()
foreach(dir bin config lib/common/config lib/Linux/config lib/Linux/upgrade lib64 log tools/zil)
  install(DIRECTORY DESTINATION ${dir}
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endforeach()

# The Redfish server and the Zil service drop to the agent user; after the
# drop they still read the public trees (templates, schemas, the cipher
# suites of tls.ini and the channel certificate below config/) and reach
# the log files they opened before it in log/ (a log file is reopened when
# its path no longer leads to it). Those folders take the agent user's group when
# that user exists at install time; the packaging runs this again otherwise.
set(KELO_AGENT_USER "kelo" CACHE STRING "The agent user (Kelo_user) whose group may read the public trees")
install(CODE "
  set(kelo_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  execute_process(COMMAND id -gn \"${KELO_AGENT_USER}\" OUTPUT_VARIABLE kelo_group
                  RESULT_VARIABLE kelo_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(kelo_rc EQUAL 0 AND NOT kelo_group STREQUAL \"\")
    foreach(kelo_dir bin bin/RedfishServer config config/tls.ini log)
      if(EXISTS \"\${kelo_root}/\${kelo_dir}\")
        execute_process(COMMAND chgrp \"\${kelo_group}\" \"\${kelo_root}/\${kelo_dir}\")
      endif()
    endforeach()
    if(IS_DIRECTORY \"\${kelo_root}/bin/RedfishServer/MockupData\")
      execute_process(COMMAND chgrp -R \"\${kelo_group}\" \"\${kelo_root}/bin/RedfishServer/MockupData\")
    endif()
  else()
    message(STATUS \"User ${KELO_AGENT_USER} not found: the public trees keep their group\")
  endif()
")

# The service units of the agent and of the Zil service, written for the
# install root they are installed into (script/systemd/; the packaging links
# them into the host's unit folder, tests never do). A component of their
# own, so a test can install them alone.
install(CODE "
  set(KELO_ROOT \"\${CMAKE_INSTALL_PREFIX}\")
  foreach(kelo_unit Kelo.service zil.service)
    configure_file(\"${PROJECT_SOURCE_DIR}/script/systemd/\${kelo_unit}.in\"
                   \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/script/systemd/\${kelo_unit}\" @ONLY)
    file(CHMOD \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/script/systemd/\${kelo_unit}\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
" COMPONENT service_units)
