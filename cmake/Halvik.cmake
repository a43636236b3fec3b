# Include scopes. Every header is included by its path from the top of the
# tree ("io/IoHardware.h"), yet no target has the whole tree on its include
# path. Each library publishes its own folder under an include root of its own
# in the build tree (build/include/<library>/io, a link to the source folder)
# as a PUBLIC include directory. A target therefore sees its own headers and
# those of the libraries it links, directly or through them, and nothing else:
# a library declares what it depends on by linking it, and an include of a
# folder that it does not link fails to compile.

# halvik_link_folder(<root> <folder>): makes <folder> of the source tree (or a
# single file there) visible as <root>/<folder>.
function(halvik_link_folder root folder)
  set(link ${root}/${folder})
  cmake_path(GET link PARENT_PATH parent)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${link} SYMBOLIC)
endfunction()

# halvik_publish(<target> <folder>): <folder> (relative to the top of the tree)
# holds <target>'s headers; whatever links <target> may include them.
function(halvik_publish target folder)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  halvik_link_folder(${root} ${folder})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# halvik_library(<name> <deps>...): a static library of the *.cpp files in the
# current directory, linked against <deps>, whose headers are the current
# directory's. An empty directory gives an interface library, so that the tree
# configures while a module is being built.
function(halvik_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  halvik_publish(${name} ${folder})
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
