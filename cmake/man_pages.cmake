# The man pages: written in scdoc (docs/man/NAME.SECTION.scd), built into build/man/ as
# compressed roff (as Debian keeps them) and installed into the man folders.
find_program(SCDOC_PROGRAM scdoc)
if(NOT SCDOC_PROGRAM)
  message(WARNING "scdoc not found: the man pages are not built (apt-get install scdoc)")
  return()
endif()

file(GLOB man_sources ${PROJECT_SOURCE_DIR}/docs/man/*.scd)
set(man_outputs "")
foreach(source ${man_sources})
  get_filename_component(page ${source} NAME_WLE)  # NAME.SECTION
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${page})
  set(output ${PROJECT_BINARY_DIR}/man/${page}.gz)
  # scdoc refuses a page with a syntax error, which stops the build.
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "'${SCDOC_PROGRAM}' < '${source}' > '${output}.roff' && gzip -9nf < '${output}.roff' > '${output}'"
    DEPENDS ${source}
    COMMENT "Man page ${page}"
    VERBATIM)
  list(APPEND man_outputs ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_outputs})
