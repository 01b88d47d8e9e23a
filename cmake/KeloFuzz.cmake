# Fuzz targets of the parsers of outside bytes.
#
# Every build with tests runs each target's corpus and a fixed set of
# mutations of it through the plain replay driver (testsupport/fuzz), under
# the sanitizers in the sanitizer configuration.
#
# With KELO_FUZZ and clang at hand, the configuration also builds the whole
# tree a second time with clang (the fuzz configuration, <build>/fuzz-clang,
# KELO_FUZZ_ENGINE), every object instrumented for libFuzzer and built with
# AddressSanitizer and UndefinedBehaviorSanitizer. There each target becomes a
# libFuzzer program in <build>/fuzz, and a run of it over a fixed number of
# inputs is a test labelled "fuzz" (no time limit: a bounded amount of work).
# scripts/fuzz.sh runs one of them for as long as asked.
#
#   kelo_add_fuzz(<prefix> <target> <corpus folder>
#                 LIBS <libraries the target links>
#                 [SOURCES <further sources of the target>]
#                 [DEFINES <compile definitions, such as where a shipped file lies>]
#                 [RUNS <inputs of the test run>] [MAX_LEN <largest input>]
#                 [REPLAY_RUNS <mutations of the replay test, 20000 unless given>]
#                 [SEED_COMMAND <program writing extra seeds into the folder it is given>])
# The target's source is <target>.cpp in the calling folder; the tokens its
# replay mutations insert are ReplayTokens.cpp of that folder.

option(KELO_FUZZ_ENGINE "Internal: the clang build of the fuzz configuration" OFF)
# Inputs of each target's test run; targets with slow inputs set their own.
# Chosen so all the runs together stay within three minutes on an 8-core
# machine (bench/README.md).
set(KELO_FUZZ_RUNS 20000 CACHE STRING "inputs of each libFuzzer test run")

set(KELO_FUZZ_REPLAY_DRIVER ${PROJECT_SOURCE_DIR}/testsupport/fuzz/ReplayDriver.cpp)

if(KELO_FUZZ_ENGINE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KELO_FUZZ_ENGINE needs clang")
  endif()
  add_compile_options(-O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined)
  # The shared run-time, so the native libraries linked with -z defs find the
  # sanitizers' symbols as GCC's builds do.
  add_compile_options(-shared-libsan)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir OUTPUT_VARIABLE runtimeDir
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  add_link_options(-fsanitize=address,undefined -shared-libsan -Wl,-rpath,${runtimeDir})
  add_compile_definitions(KELO_SANITIZED=1)
elseif(KELO_FUZZ)
  find_program(KELO_CLANGXX NAMES clang++ clang++-14)
  find_program(KELO_CLANG NAMES clang clang-14)
  if(NOT KELO_CLANGXX OR NOT KELO_CLANG)
    message(WARNING "KELO_FUZZ: clang not found; only the replay runs of the fuzz targets are tests")
  else()
    include(ExternalProject)
    ExternalProject_Add(kelo_fuzz_build
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${PROJECT_BINARY_DIR}/fuzz-clang
      CMAKE_ARGS -DCMAKE_C_COMPILER=${KELO_CLANG} -DCMAKE_CXX_COMPILER=${KELO_CLANGXX}
                 -DCMAKE_BUILD_TYPE=Debug -DKELO_TESTS=OFF -DKELO_BENCH=OFF -DKELO_FUZZ=ON
                 -DKELO_FUZZ_ENGINE=ON -DKELO_WERROR=${KELO_WERROR}
                 -DKELO_FUZZ_OUTPUT_DIR=${PROJECT_BINARY_DIR}/fuzz
      INSTALL_COMMAND ""
      # Its own ninja decides what is out of date.
      BUILD_ALWAYS ON)
    set(KELO_FUZZ_PROGRAMS ON)
  endif()
endif()

# The libFuzzer half alone, for a target whose replay runs elsewhere (a
# GoogleTest suite): the program in the clang build, its run as a test here.
#   kelo_add_fuzz_program(<prefix> <target> <source> <corpus folder> LIBS ... [SOURCES ...] [DEFINES ...] [RUNS n] [MAX_LEN n] [SEED_COMMAND ...])
function(kelo_add_fuzz_program prefix target source corpus)
  # REPLAY_RUNS belongs to kelo_add_fuzz's replay and is passed through unread.
  cmake_parse_arguments(F "" "RUNS;MAX_LEN;REPLAY_RUNS" "LIBS;SOURCES;DEFINES;SEED_COMMAND" ${ARGN})
  if(KELO_FUZZ_ENGINE)
    add_executable(fuzz_${target} ${source} ${F_SOURCES})
    target_link_libraries(fuzz_${target} PRIVATE ${F_LIBS})
    target_compile_definitions(fuzz_${target} PRIVATE ${F_DEFINES})
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${target} PROPERTIES OUTPUT_NAME ${target} RUNTIME_OUTPUT_DIRECTORY ${KELO_FUZZ_OUTPUT_DIR})
    return()
  endif()
  if(NOT KELO_TESTS OR NOT KELO_FUZZ_PROGRAMS)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS ${KELO_FUZZ_RUNS})
  endif()
  # What the runner needs besides the program: the corpus folders, then the
  # options every run of this target takes.
  set(folders ${corpus})
  set(options "")
  if(F_MAX_LEN)
    set(options -max_len=${F_MAX_LEN})
  endif()
  if(F_SEED_COMMAND)
    set(made ${PROJECT_BINARY_DIR}/fuzz/${target}.seeds)
    list(APPEND folders ${made})
    add_test(NAME ${prefix}_${target}_seeds COMMAND ${F_SEED_COMMAND} ${made})
    set_tests_properties(${prefix}_${target}_seeds PROPERTIES FIXTURES_SETUP ${target}_seeds LABELS fuzz)
  endif()
  list(JOIN folders " " folderLine)
  list(JOIN options " " optionLine)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz/${target}.conf "${folderLine}\n${optionLine}\n")
  add_test(NAME ${prefix}_${target}_fuzz
           COMMAND ${PROJECT_SOURCE_DIR}/testsupport/fuzz/run-fuzzer.sh ${PROJECT_BINARY_DIR} ${target}
                   -runs=${F_RUNS} -seed=1)
  set_tests_properties(${prefix}_${target}_fuzz PROPERTIES LABELS fuzz TIMEOUT 600)
  if(F_SEED_COMMAND)
    set_tests_properties(${prefix}_${target}_fuzz PROPERTIES FIXTURES_REQUIRED ${target}_seeds)
  endif()
endfunction()

function(kelo_add_fuzz prefix target corpus)
  cmake_parse_arguments(F "" "RUNS;MAX_LEN;REPLAY_RUNS" "LIBS;SOURCES;DEFINES;SEED_COMMAND" ${ARGN})
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp)
  if(NOT F_REPLAY_RUNS)
    set(F_REPLAY_RUNS 20000)
  endif()
  kelo_add_fuzz_program(${prefix} ${target} ${source} ${corpus} ${ARGN})
  if(KELO_TESTS AND NOT KELO_FUZZ_ENGINE)
    add_executable(${prefix}_replay_${target} ${source} ${F_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/ReplayTokens.cpp
                   ${KELO_FUZZ_REPLAY_DRIVER})
    target_link_libraries(${prefix}_replay_${target} PRIVATE ${F_LIBS})
    target_compile_definitions(${prefix}_replay_${target} PRIVATE ${F_DEFINES})
    set_target_properties(${prefix}_replay_${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
    add_test(NAME ${prefix}_${target}_corpus COMMAND ${prefix}_replay_${target} ${corpus} -runs=${F_REPLAY_RUNS})
    # What a target writes goes below the build tree, never into the host's
    # temporary folder, even when a failed replay leaves it there.
    set(scratch ${PROJECT_BINARY_DIR}/fuzz-scratch/${target})
    file(MAKE_DIRECTORY ${scratch})
    set_tests_properties(${prefix}_${target}_corpus PROPERTIES LABELS unit TIMEOUT 300 ENVIRONMENT TMPDIR=${scratch})
  endif()
endfunction()
