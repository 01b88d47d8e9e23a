# Shared build rules: warnings, sanitizers, and the helpers every room uses.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL 3 REQUIRED)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  # Debug info names the tree relative to its root; with CCACHE_BASEDIR the
  # cache then serves clones in other folders instead of hashing each path.
  add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
endif()

add_compile_options(-Wall -Wextra)
if(KELO_WERROR)
  add_compile_options(-Werror)
endif()

if(KELO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KELO_SANITIZED=1)
endif()
if(KELO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(KELO_SANITIZED=1)
endif()

# The options and suppressions go into the programs themselves (see
# cmake/SanitizerDefaults.c.in); kelo_add_sanitizer_defaults() adds them to
# every program once all targets exist.
if(KELO_SANITIZE OR KELO_TSAN)
  set(supp_file ${PROJECT_SOURCE_DIR}/scripts/tsan.supp)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${supp_file})
  file(READ ${supp_file} KELO_TSAN_SUPPRESSIONS)
  string(REPLACE "\\" "\\\\" KELO_TSAN_SUPPRESSIONS "${KELO_TSAN_SUPPRESSIONS}")
  string(REPLACE "\"" "\\\"" KELO_TSAN_SUPPRESSIONS "${KELO_TSAN_SUPPRESSIONS}")
  string(REPLACE "\n" "\\n" KELO_TSAN_SUPPRESSIONS "${KELO_TSAN_SUPPRESSIONS}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/SanitizerDefaults.c.in ${PROJECT_BINARY_DIR}/SanitizerDefaults.c @ONLY)
  add_library(kelo_sanitizer_defaults OBJECT ${PROJECT_BINARY_DIR}/SanitizerDefaults.c)
endif()

# Compiles target against a pkg-config module's headers without linking
# it: the program opens the library when a feature first needs it
# (LazyLibrary). The macro <define> holds the library's SONAME, the name the
# dynamic linker would have looked up.
function(kelo_lazy_pkg_module target prefix define)
  list(GET ${prefix}_LINK_LIBRARIES 0 library)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  string(REGEX MATCH "SONAME +([^ \n]+)" found "${dump}")
  if(NOT rc EQUAL 0 OR NOT found)
    message(FATAL_ERROR "No SONAME found in ${library}")
  endif()
  target_compile_definitions(${target} PRIVATE ${define}="${CMAKE_MATCH_1}")
  target_include_directories(${target} SYSTEM PRIVATE $<TARGET_PROPERTY:PkgConfig::${prefix},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:PkgConfig::${prefix},INTERFACE_COMPILE_OPTIONS>)
endfunction()

function(kelo_add_sanitizer_defaults)
  if(NOT TARGET kelo_sanitizer_defaults)
    return()
  endif()
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${children})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_sources(${target} PRIVATE $<TARGET_OBJECTS:kelo_sanitizer_defaults>)
      endif()
    endforeach()
  endwhile()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/KeloFuzz.cmake)

# Every target sees the tree from its root: #include "lib/common/foundation/values/Value.h".
include_directories(${PROJECT_SOURCE_DIR})

# Adds each direct sub-folder of the current folder that holds a CMakeLists.txt.
function(kelo_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt
       AND NOT child STREQUAL "tests")
      add_subdirectory(${child})
    endif()
  endforeach()
  if(KELO_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt)
    add_subdirectory(tests)
  endif()
endfunction()

# kelo_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [THREAD_SUITES ...])
# One GoogleTest program per tested folder; each test case becomes a CTest test.
# The label "threads" marks the suites that start threads, timers or child
# processes; the ThreadSanitizer configuration runs those. THREAD_SUITES
# names them (GoogleTest suite names); the program's other suites are "unit".
# LABELS labels the whole program instead (the first label counts).
function(kelo_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;THREAD_SUITES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} kelo_testsupport kelo_test_build_marker GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_THREAD_SUITES AND T_LABELS)
    message(FATAL_ERROR "kelo_add_test(${name}): LABELS and THREAD_SUITES exclude each other")
  endif()
  if(T_THREAD_SUITES)
    # Plain, typed (Suite/0) and instantiated (Prefix/Suite) forms.
    set(patterns "")
    foreach(suite ${T_THREAD_SUITES})
      list(APPEND patterns "${suite}.*" "${suite}/*" "*/${suite}.*")
    endforeach()
    list(JOIN patterns ":" filter)
    # A discovered test carries one label, so each label has its own listing.
    set(labels threads unit)
    set(filters "${filter}" "-${filter}")
  elseif(T_LABELS)
    list(GET T_LABELS 0 labels)
    set(filters "*")
  else()
    set(labels unit)
    set(filters "*")
  endif()
  foreach(label filter IN ZIP_LISTS labels filters)
    gtest_discover_tests(${name}
      # Listed after the build, so CTest knows the labels (-L threads) up front.
      DISCOVERY_MODE POST_BUILD
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "${filter}"
      TEST_LIST ${name}_${label}_TESTS
      PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT}
                 ENVIRONMENT "KELO_SOURCE_DIR=${PROJECT_SOURCE_DIR};KELO_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()
