# The daemon's edges: the TLS server-name reader and its own pages (a
# library the daemon links), the page templates, and the hook script that
# turns the interception on and off.

add_library(kelpd_edges STATIC ${CMAKE_CURRENT_LIST_DIR}/kelpd_sni.cpp ${CMAKE_CURRENT_LIST_DIR}/kelpd_pages.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kelpd_names.cpp)
target_include_directories(kelpd_edges PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kelpd_edges PUBLIC zvfilter)
zv_shipped(kelpd_edges)

# The templates carry the settings page's style inline, taken from its one
# copy at build time (the settings page's assembler reads includes from the
# page source's folder, so sources and style are staged together first,
# a folder per page: parallel builds would otherwise copy the style over
# itself at once).
set(KELPD_HTML_STAGE ${CMAKE_CURRENT_BINARY_DIR}/html_src)
set(KELPD_HTML_DIR ${CMAKE_CURRENT_BINARY_DIR}/html)
set(KELPD_TEMPLATES)
foreach(page kelpd_block kelpd_login kelpd_error)
  add_custom_command(
    OUTPUT ${KELPD_HTML_DIR}/${page}.htm
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KELPD_HTML_STAGE}/${page} ${KELPD_HTML_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/html/${page}.htm.in
                                     ${PROJECT_SOURCE_DIR}/guardpanel/html/shared.css ${KELPD_HTML_STAGE}/${page}/
    COMMAND ${CMAKE_COMMAND} -DIN=${KELPD_HTML_STAGE}/${page}/${page}.htm.in -DOUT=${KELPD_HTML_DIR}/${page}.htm
                             -DSTRIP_NOTES=ON -P ${PROJECT_SOURCE_DIR}/guardpanel/html/assemble.cmake
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/html/${page}.htm.in ${PROJECT_SOURCE_DIR}/guardpanel/html/shared.css
            ${PROJECT_SOURCE_DIR}/guardpanel/html/assemble.cmake
    COMMENT "Assembling kelpd page template ${page}.htm"
    VERBATIM)
  list(APPEND KELPD_TEMPLATES ${KELPD_HTML_DIR}/${page}.htm)
endforeach()
add_custom_target(kelpd_templates ALL DEPENDS ${KELPD_TEMPLATES})

# The script, beside the built daemon as it will be in bin/ of the install
# tree, so that tests can run it from the build folder too.
configure_file(${CMAKE_CURRENT_LIST_DIR}/installipt.sh ${CMAKE_CURRENT_BINARY_DIR}/installipt.sh COPYONLY)

install(FILES ${KELPD_TEMPLATES} DESTINATION www/html)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/installipt.sh DESTINATION bin)

# The lists of names the daemon treats apart, beside the built daemon as in
# the install tree (share/kelpd/ next to bin/).
foreach(list encrypted_dns ech_public_names)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/lists/${list}.list ${CMAKE_BINARY_DIR}/share/kelpd/${list}.list COPYONLY)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/lists/${list}.list DESTINATION share/kelpd)
endforeach()
