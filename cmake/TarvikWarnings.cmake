# Compiler settings shared by every target of the project.
add_library(tarvik_options INTERFACE)
target_compile_options(tarvik_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
if(TARVIK_WERROR)
  target_compile_options(tarvik_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # At -O3, GCC 12 reports overlapping copies inside std::string's operator+ that cannot happen
  # (GCC bugs 105329 and 105651); the warning is kept for every other compiler.
  target_compile_options(tarvik_options INTERFACE $<$<CONFIG:Release>:-Wno-restrict>)
endif()
if(TARVIK_SANITIZE)
  # The sanitizers' instrumentation makes GCC 12 see uninitialised values where there are none
  # (std::function inside std::regex, for one); the plain build keeps the warning.
  target_compile_options(tarvik_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined -Wno-maybe-uninitialized)
  target_link_options(tarvik_options INTERFACE -fsanitize=address,undefined)
endif()

# tarvik_add_library(NAME DIR DEPS...): a library made of every source file in DIR.
# A folder without sources yet gives an interface library, so that dependents link all the same.
function(tarvik_add_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC tarvik_options ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE tarvik_options ${ARGN})
  endif()
endfunction()

# tarvik_add_program(NAME DIR DEPS...): a program made of every source file in DIR, if it has any.
function(tarvik_add_program name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(sources)
    add_executable(${name} ${sources})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE tarvik_options ${ARGN})
  endif()
endfunction()
