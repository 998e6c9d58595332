# The GTK/WebKit layer: application, windows, the page bridge, plugins.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)
pkg_check_modules(CAIRO_XLIB REQUIRED IMPORTED_TARGET cairo-xlib)

add_library(framework_page STATIC ${CMAKE_CURRENT_LIST_DIR}/page_script.cpp)
target_include_directories(framework_page PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(framework_page PUBLIC framework_core PkgConfig::GLIB)

add_library(framework STATIC
    ${CMAKE_CURRENT_LIST_DIR}/app.cpp
    ${CMAKE_CURRENT_LIST_DIR}/builder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp
    ${CMAKE_CURRENT_LIST_DIR}/restart.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log_plugin.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialog_plugin.cpp
    ${CMAKE_CURRENT_LIST_DIR}/notification_plugin.cpp
    ${CMAKE_CURRENT_LIST_DIR}/page_groups.cpp
    ${CMAKE_CURRENT_LIST_DIR}/page_loading.cpp
    ${CMAKE_CURRENT_LIST_DIR}/page_release.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_move.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_shape.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_handle.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backdrop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reply_stream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/geometry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keyboard_grab.cpp
    ${CMAKE_CURRENT_LIST_DIR}/placement.cpp
    ${CMAKE_CURRENT_LIST_DIR}/open_dialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/workers.cpp)
target_include_directories(framework PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(framework
    PUBLIC framework_core framework_page framework_notify Threads::Threads
    PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::BROTLIDEC PkgConfig::X11 PkgConfig::EGL PkgConfig::CAIRO_XLIB
            nlohmann_json::nlohmann_json)

# Compresses a web build into a generated source defining `const framework::AssetTable <symbol>`
# in <namespace>.
add_executable(embed_assets ${CMAKE_CURRENT_LIST_DIR}/embed/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLIENC)

function(framework_embed_assets out_var namespace symbol scheme dist)
    if(NOT EXISTS ${dist}/index.html)
        message(FATAL_ERROR "The web build is missing: ${dist}/index.html does not exist. "
                            "Build the pages first (make web, or: cd web && npm ci && npm run build).")
    endif()
    file(GLOB assets CONFIGURE_DEPENDS ${dist}/assets/*.js ${dist}/assets/*.css)
    set(files ${dist}/index.html ${assets})
    if(EXISTS ${dist}/icon.png)
        list(APPEND files ${dist}/icon.png)
    endif()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
    add_custom_command(OUTPUT ${out}
        COMMAND embed_assets ${out} ${namespace} ${symbol} ${dist} ${files}
        DEPENDS embed_assets ${files}
        COMMENT "Embedding the web build"
        VERBATIM)
    set(${out_var} ${out} PARENT_SCOPE)
endfunction()
