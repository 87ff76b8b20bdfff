# vantrel_embed_interface(<target> <folder> [BUILT_BY <stamp>])
#   Compiles every file under <folder> (the built web interface) into <target>,
#   brotli-compressed, as the table `detail::dist_table()` of
#   shell/embedded_files.hpp. With BUILT_BY the folder is the output of the
#   build step that writes <stamp>, and the table is made again after each run
#   of it; otherwise whenever a file under the folder changes, appears or goes.
function(vantrel_embed_interface target folder)
  cmake_parse_arguments(ARG "" "BUILT_BY" "" ${ARGN})
  pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
  add_executable(vantrel_embed_interface ${CMAKE_SOURCE_DIR}/cmake/embed_interface.cpp
                                         ${CMAKE_SOURCE_DIR}/apps/desktop/shell/inline_sources.cpp)
  target_include_directories(vantrel_embed_interface PRIVATE ${CMAKE_SOURCE_DIR}/apps/desktop)
  target_link_libraries(vantrel_embed_interface PRIVATE vantrel_utils OpenSSL::Crypto PkgConfig::BROTLIENC
                        vantrel_warnings)

  if(ARG_BUILT_BY)
    set(inputs ${ARG_BUILT_BY})
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${folder}/*)
    # The list of files changes when one goes, which no remaining input shows:
    # the command depends on the list too (rewritten only when it changes).
    set(list_file ${CMAKE_CURRENT_BINARY_DIR}/embedded_interface.list)
    string(REPLACE ";" "\n" listed "${inputs}")
    file(CONFIGURE OUTPUT ${list_file} CONTENT "${listed}\n")
    list(APPEND inputs ${list_file})
  endif()
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/embedded_interface.cpp)
  set(out_bin ${CMAKE_CURRENT_BINARY_DIR}/embedded_interface.bin)
  add_custom_command(OUTPUT ${out_cpp} ${out_bin}
    COMMAND vantrel_embed_interface ${folder} ${out_cpp} ${out_bin}
    DEPENDS vantrel_embed_interface ${inputs}
    COMMENT "Embedding the interface files of ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp})
  set_source_files_properties(${out_cpp} PROPERTIES OBJECT_DEPENDS ${out_bin})
endfunction()
