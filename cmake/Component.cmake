# quillfen_component(<name> [DEPS <targets>...] [EXCLUDE <files>...] [PCH] [UNITY])
# PCH: compile with the shared precompiled <asio.hpp>.
# UNITY: compile the sources sixteen to a unit (their names at namespace
# scope are unique across the component).
# EXCLUDE: files of src/<name>/ kept out of the library (an executable's entry point).
# Builds src/<name>/**.cpp into the library quillfen_<name>; an empty component
# becomes an interface library so dependants can link it before it has code.
function(quillfen_component name)
  cmake_parse_arguments(ARG "PCH;UNITY" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  set(target quillfen_${name})
  if(sources)
    add_library(${target} ${QUILLFEN_LIBRARY_KIND} ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE quillfen_warnings)
    if(ARG_PCH)
      target_precompile_headers(${target} REUSE_FROM quillfen_pch)
    endif()
    if(ARG_UNITY AND QUILLFEN_UNITY)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
      # One unit's anonymous types in another's coroutine frame read to g++
      # as a header's: not a fault in a unity unit.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# quillfen_tests(<name> [DEPS <targets>...] [EXCLUDE <files>...] [PCH])
# EXCLUDE: files of tests/<name>/ kept out of test_<name> (a test library's).
# Every test binary compiles with the precompiled header of the tests
# (quillfen_test_pch); PCH is accepted and changes nothing.
# tests/<name>/*.cpp becomes the GoogleTest executable test_<name>, and each
# folder directly below it one executable with every source of its subtree:
# tests/<name>/<sub>/ and tests/<name>/<sub>/<part>/ both build into
# test_<name>_<sub>. A sanitized executable costs a link and a start-up of
# its own, so the tree mirrors src/ while the executables stay few.
function(quillfen_tests name)
  cmake_parse_arguments(ARG "PCH" "TIMEOUT" "DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  _quillfen_test_exe(${name} "${sources}")
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      get_filename_component(sub ${child} NAME)
      file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${child}/*.cpp)
      _quillfen_test_exe(${name}_${sub} "${sources}")
    endif()
  endforeach()
endfunction()

macro(_quillfen_test_exe test_name sources)
  if(NOT "${sources}" STREQUAL "")
    add_executable(test_${test_name} ${sources})
    target_include_directories(test_${test_name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(test_${test_name} PRIVATE ${ARG_DEPS} quillfen_testkit GTest::gmock GTest::gtest_main quillfen_warnings)
    # Every test binary: GoogleTest is the bulk of a small test's parse.
    target_precompile_headers(test_${test_name} REUSE_FROM quillfen_test_pch)
    add_test(NAME ${test_name} COMMAND test_${test_name})
    set_tests_properties(${test_name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endmacro()
