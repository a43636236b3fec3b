# halvik_library(<name> <deps>...): a static library of the *.cpp files in the
# current directory, linked against <deps>. An empty directory gives an
# interface library, so that the tree configures while a module is being built.
function(halvik_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# halvik_tests(<name> <deps>...): one GoogleTest executable of the *.cpp files
# in the current directory. Every test runs under a time limit: a FIFO thread
# that spins could otherwise starve a two-core machine.
function(halvik_tests name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE halvik_test_support ${ARGN})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name})
endfunction()
