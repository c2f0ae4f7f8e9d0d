# Unity builds (TAVIMO_UNITY, on by default): every target compiles its sources in batches of
# TAVIMO_UNITY_BATCH, one translation unit per batch, so names at namespace scope -- anonymous namespaces
# and `static` included -- must not repeat between the files of one target. Where two files need the same
# private name, give one a more specific name; where that is not wanted, opt the file out:
#   - list it, repository-relative, in cmake/unity_skip.cmake, or
#   - tavimo_library(... UNITY_SKIP a.cpp) / tavimo_test_program(... UNITY_SKIP a_test.cpp) in its folder;
# such a file compiles on its own. NO_UNITY on either function compiles the whole target file by file,
# and -DTAVIMO_UNITY=OFF the whole tree (e.g. to find a missing include). Test programs are batched the
# same way (GoogleTest, std and Asio are then parsed once per batch); -DTAVIMO_UNITY_TESTS=OFF compiles
# them file by file. A `using namespace` at namespace scope reaches every later file of its batch, so
# test files say `::testing::` where `testing::` could also mean tavimo::testing.
include(${CMAKE_CURRENT_LIST_DIR}/unity_skip.cmake)

function(tavimo_unity_options target no_unity skip sources)
  if(no_unity)
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endif()
  foreach(file IN LISTS skip)
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  foreach(file IN LISTS sources)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${file})
    if(relative IN_LIST TAVIMO_UNITY_SKIP)
      set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# tavimo_library(<name> [RECURSE] [NO_UNITY] [DEPS <targets...>] [EXCLUDE <files...>] [UNITY_SKIP <files...>])
# One static library per folder from the .cpp files in it (RECURSE: also in its subfolders that have no
# CMakeLists.txt of their own); include paths are repository-relative. A folder without sources yet
# defines nothing.
function(tavimo_library name)
  cmake_parse_arguments(ARG "RECURSE;NO_UNITY" "" "DEPS;EXCLUDE;UNITY_SKIP" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  tavimo_unity_options(${name} "${ARG_NO_UNITY}" "${ARG_UNITY_SKIP}" "${sources}")
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY TAVIMO_LIBRARIES ${name})
endfunction()

# tavimo_test_program(<name> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>] [LOCK <resource>] [NO_UNITY]
#                     [UNITY_SKIP <files...>])
# One GoogleTest program from every .cpp of the current folder; each of its test suites becomes a ctest
# test that runs the program once for that suite (cmake/gtest_suites.cmake). TIMEOUT is each case's limit,
# kept by the test main's watchdog, which names the case that overran.
function(tavimo_test_program name)
  cmake_parse_arguments(ARG "NO_UNITY" "TIMEOUT;LOCK" "LIBS;LABELS;UNITY_SKIP" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  if(NOT TAVIMO_UNITY_TESTS)
    set(ARG_NO_UNITY ON)
  endif()
  tavimo_unity_options(${name} "${ARG_NO_UNITY}" "${ARG_UNITY_SKIP}" "${sources}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tavimo_test_support GTest::gtest GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Tests holding the same lock never run at the same time (each starts a whole set of processes).
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(TAVIMO_PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(TAVIMO_PROGRAM_NAME [==[${name}]==])
set(TAVIMO_SUITES_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake]==])
set(TAVIMO_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(TAVIMO_CASE_TIMEOUT ${ARG_TIMEOUT})
set(TAVIMO_LABELS [==[${ARG_LABELS}]==])
set(TAVIMO_LOCK [==[${ARG_LOCK}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Every library target defined so far, for programs (fuzzers, benchmarks) that may use any of them.
function(tavimo_all_libraries out)
  get_property(libs GLOBAL PROPERTY TAVIMO_LIBRARIES)
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
