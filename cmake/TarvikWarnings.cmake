# Compiler settings shared by every target of the project.
add_library(tarvik_options INTERFACE)
target_compile_options(tarvik_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
if(TARVIK_WERROR)
  target_compile_options(tarvik_options INTERFACE -Werror)
endif()
if(TARVIK_SANITIZE)
  target_compile_options(tarvik_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
  target_link_options(tarvik_options INTERFACE -fsanitize=address,undefined)
endif()

# tarvik_add_library(NAME DIR DEPS...): a library made of every source file in DIR.
function(tarvik_add_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC tarvik_options ${ARGN})
endfunction()
