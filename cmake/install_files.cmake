# The files installed beside the programs: every manual page in docs/, compressed as Debian keeps
# them; the bash completions; the licence and the changelog.

set(DRAVIK_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/dravik)

# gzip -n leaves out the name and time, so the same page always gives the same bytes.
function(dravik_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()

# docs/<name>.<section>: a page added there is installed without further edits.
file(GLOB DRAVIK_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.[1-9])
set(DRAVIK_COMPRESSED_FILES)
foreach(page ${DRAVIK_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${name})
  set(compressed ${PROJECT_BINARY_DIR}/man/${name}.gz)
  dravik_gzip(${page} ${compressed})
  list(APPEND DRAVIK_COMPRESSED_FILES ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

set(changelog ${PROJECT_BINARY_DIR}/doc/changelog.gz)
dravik_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${changelog})
list(APPEND DRAVIK_COMPRESSED_FILES ${changelog})
install(FILES ${changelog} DESTINATION ${DRAVIK_DOC_DIR})
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man ${PROJECT_BINARY_DIR}/doc)
add_custom_target(compressed_docs ALL DEPENDS ${DRAVIK_COMPRESSED_FILES})

install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${DRAVIK_DOC_DIR})

# Found by bash-completion under $XDG_DATA_DIRS, so /usr/local works as well as /usr.
install(FILES
  ${PROJECT_SOURCE_DIR}/completions/draviklog
  ${PROJECT_SOURCE_DIR}/completions/zb2pack
  ${PROJECT_SOURCE_DIR}/completions/dravik
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
