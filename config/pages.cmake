# The embedded pages (splash/*.html) and the default window icon (icons/32x32.png), turned into
# a generated source of each config library by our own build-time tool (tools/embed_assets.cpp).
# The boot page names the web client's base URL, so every config library gets its own copy.

file(GLOB KIV_SPLASH_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/splash/*.html)
set(KIV_DEFAULT_ICON ${CMAKE_SOURCE_DIR}/icons/32x32.png)

function(kiv_embed_pages_into target web_client_base)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}/generated/config/embedded_assets.cpp)
  set(page_args "")
  foreach(page IN LISTS KIV_SPLASH_PAGES)
    get_filename_component(page_name ${page} NAME)
    list(APPEND page_args "--page=/${page_name}=${page}")
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND kiv_embed_assets
            "--output=${output}"
            "--web-client-base=${web_client_base}"
            ${page_args}
            "--icon=${KIV_DEFAULT_ICON}"
    DEPENDS kiv_embed_assets ${KIV_SPLASH_PAGES} ${KIV_DEFAULT_ICON}
    COMMENT "Embedding the splash pages and the window icon for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_link_libraries(${target} PRIVATE PkgConfig::BROTLI)
endfunction()
list(APPEND KIV_CONFIG_VARIANT_HOOKS kiv_embed_pages_into)
