# Position-independent copies of the project's static libraries, for the
# Python module: the libraries themselves are built for executables (PIE
# code, which a shared object cannot hold), and stay so, so that the
# emulator's tools keep their code generation. A copy takes its sources,
# include directories, options and links from the library as it is
# defined, so it follows changes to the library's own CMakeLists.txt.
#
#   korvel_pic_library(korvel_elf)   # korvel_elf_pic
#   korvel_pic_library(korvel_emu)   # korvel_emu_pic, linking korvel_elf_pic
#
# Copy a library after the copies of the project libraries it links.

# A link item with the project's libraries that have copies replaced by them.
function(_korvel_pic_links out)
  set(items)
  foreach(item IN LISTS ARGN)
    foreach(copied IN LISTS KORVEL_PIC_COPIED)
      string(REGEX REPLACE "(^|[:<>])${copied}($|[>])" "\\1${copied}_pic\\2" item "${item}")
    endforeach()
    list(APPEND items "${item}")
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

function(korvel_pic_library target)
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
    get_target_property(value ${target} ${property})
    if(value)
      _korvel_pic_links(links ${value})
      set_property(TARGET ${target}_pic PROPERTY ${property} "${links}")
    endif()
  endforeach()
  set(KORVEL_PIC_COPIED ${KORVEL_PIC_COPIED} ${target} PARENT_SCOPE)
endfunction()
