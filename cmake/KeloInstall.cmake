# The install tree: bin/, config/, lib/common/config/, lib/Linux/config/,
# lib64/, log/, tools/zil/. Data folders are copied as they stand in the
# source tree, so a path inside the tree is the path inside the install root.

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
foreach(dir bin config lib/common/config lib/Linux/config lib64 log tools/zil)
  install(DIRECTORY DESTINATION ${dir}
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endforeach()
