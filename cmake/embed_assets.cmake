# qv_embed_assets(<library> DIST <dir> ICON <file.ico> NAMESPACE <ns>)
# A static library holding <ns>::web_asset_table() and <ns>::default_window_icon(). The generator is
# the executable target qv_embed_assets, a program of this machine (in the cross-build the program
# at the path the global property qv_embed_assets_program names, built with the host's compiler),
# made by the target that the global property qv_embed_assets_builder names. It runs on every build (it rewrites its output only on change) and
# fails the build when <dir> is missing.
function(qv_embed_assets name)
  cmake_parse_arguments(E "" "DIST;ICON;NAMESPACE" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_generated.cpp)
  get_property(program GLOBAL PROPERTY qv_embed_assets_program)
  if(NOT program)
    set(program $<TARGET_FILE:qv_embed_assets>)
  endif()
  add_custom_target(${name}_generate
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            ${program} --dist ${E_DIST} --icon ${E_ICON} --namespace ${E_NAMESPACE} --out ${out}
    BYPRODUCTS ${out}
    COMMENT "Embedding ${E_DIST}"
    VERBATIM)
  get_property(builder GLOBAL PROPERTY qv_embed_assets_builder)
  add_dependencies(${name}_generate ${builder})
  add_library(${name} STATIC ${out})
  add_dependencies(${name} ${name}_generate)
  target_link_libraries(${name} PUBLIC qv_webview_core)
endfunction()
