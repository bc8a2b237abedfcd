# A wing is one folder of src/ and one static library of the same name. It
# names its sources one by one and links only the wings beneath it, so the
# build, not a habit, keeps each subsystem to what it may use.

# Headers shadowing the first header of Qt Widgets, Qt D-Bus and xcb: a
# target given them fails to compile any include of those.
function(quaverly_toolkit_line target)
  target_include_directories(${target} BEFORE PRIVATE ${PROJECT_SOURCE_DIR}/cmake/toolkit_line)
endfunction()

# quaverly_wing(name [TOOLKIT] SOURCES file... [LINKS target...])
# TOOLKIT marks the one wing that may use Qt Widgets, Qt D-Bus and xcb.
function(quaverly_wing name)
  cmake_parse_arguments(WING "TOOLKIT" "" "SOURCES;LINKS" ${ARGN})
  add_library(quaverly_${name} STATIC ${WING_SOURCES})
  target_include_directories(quaverly_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(quaverly_${name} PRIVATE ${QUAVERLY_WARNINGS})
  target_link_libraries(quaverly_${name} PUBLIC ${WING_LINKS})
  if(NOT WING_TOOLKIT)
    quaverly_toolkit_line(quaverly_${name})
  endif()
endfunction()

# quaverly_loadable(name package loader_wing loader_source define source...)
# A library of ours that loader_wing's loader_source loads when the program
# first needs it, from where it was built (a run path would make the start
# look there for every other library first); loader_source is told its file
# as define. It shares headers with the wings but links none of their code.
# Called from the loader's own folder, where its source properties apply.
function(quaverly_loadable name package loader_wing loader_source define)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
    CXX_VISIBILITY_PRESET hidden)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QUAVERLY_WARNINGS})
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
  target_link_libraries(${name} PRIVATE ${package})
  quaverly_toolkit_line(${name})
  add_dependencies(quaverly_${loader_wing} ${name})
  set_property(SOURCE ${loader_source} APPEND PROPERTY COMPILE_DEFINITIONS
    ${define}="$<TARGET_FILE:${name}>")
endfunction()

# quaverly_embedded(var symbol input): a generated source holding input's
# bytes as symbol (and symbol_size), its path in var.
function(quaverly_embedded var symbol input)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake)
  set(${var} ${output} PARENT_SCOPE)
endfunction()
