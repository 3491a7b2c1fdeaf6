# Position-independent copies of the project's static libraries, for the
# Python module: the libraries themselves are built for executables (PIE
# code, which a shared object cannot hold), and stay so, so that the
# emulator's tools keep their code generation. A copy takes its sources,
# include directories, options and links from the library as it is
# defined, so it follows changes to the library's own CMakeLists.txt; the
# project's static libraries it links are copied too, first.
#
#   korvel_pic_library(korvel_emu)   # korvel_emu_pic, linking korvel_elf_pic
#
# The imported targets the libraries link (PkgConfig::UNICORN, ...) belong
# to the directory that found them: the caller finds them again.

# The target a link item names, without $<LINK_ONLY:...>; empty when none.
function(_korvel_link_target item out)
  string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" name "${item}")
  if(TARGET "${name}")
    set(${out} "${name}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Whether the item is one of the project's own static libraries.
function(_korvel_own_static item out)
  _korvel_link_target("${item}" name)
  set(own FALSE)
  if(name)
    get_target_property(imported ${name} IMPORTED)
    get_target_property(type ${name} TYPE)
    if(NOT imported AND type STREQUAL "STATIC_LIBRARY" AND NOT name MATCHES "_pic$")
      set(own TRUE)
    endif()
  endif()
  set(${out} ${own} PARENT_SCOPE)
endfunction()

function(korvel_pic_library target)
  if(TARGET ${target}_pic)
    return()
  endif()
  set(links)
  foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(value ${target} ${property})
    if(NOT value)
      set(value)
    endif()
    set(mapped)
    foreach(item IN LISTS value)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" name "${item}")
      if(name MATCHES "::" AND NOT TARGET "${name}")
        message(FATAL_ERROR "the position-independent copy of ${target} links ${name}, which is not known in "
                            "${CMAKE_CURRENT_SOURCE_DIR}: find it there as ${target}'s directory does")
      endif()
      _korvel_own_static("${item}" own)
      if(own)
        korvel_pic_library(${name})
        string(REPLACE "${name}" "${name}_pic" item "${item}")
      endif()
      list(APPEND mapped "${item}")
    endforeach()
    set(links_${property} "${mapped}")
  endforeach()

  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(absolute)
  foreach(source IN LISTS sources)
    if(IS_ABSOLUTE "${source}")
      list(APPEND absolute "${source}")
    else()
      list(APPEND absolute "${source_dir}/${source}")
    endif()
  endforeach()
  add_library(${target}_pic STATIC EXCLUDE_FROM_ALL ${absolute})
  set_target_properties(${target}_pic PROPERTIES POSITION_INDEPENDENT_CODE ON)
  foreach(property IN ITEMS INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
                            INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_FEATURES
                            INTERFACE_COMPILE_OPTIONS)
    get_target_property(value ${target} ${property})
    if(value)
      set_property(TARGET ${target}_pic PROPERTY ${property} "${value}")
    endif()
  endforeach()
  foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    if(links_${property})
      set_property(TARGET ${target}_pic PROPERTY ${property} "${links_${property}}")
    endif()
  endforeach()
endfunction()
