# The program: start-up, the event handlers, the context with the embedded pages, and its modules.
framework_embed_assets(pixmora_assets_cpp pixmora_lib embedded_assets pixmora ${PROJECT_SOURCE_DIR}/web/dist)

add_library(pixmora_app STATIC
    ${CMAKE_CURRENT_LIST_DIR}/lib.cpp
    ${CMAKE_CURRENT_LIST_DIR}/context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shots.cpp
    ${CMAKE_CURRENT_LIST_DIR}/menu.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands/dispatch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands/params.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands/images.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands/overlay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands/system.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands/table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hotkeys.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
    ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
    ${CMAKE_CURRENT_LIST_DIR}/permission.cpp
    ${CMAKE_CURRENT_LIST_DIR}/actions/run.cpp
    ${CMAKE_CURRENT_LIST_DIR}/actions/common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/actions/selection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/actions/overlay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/actions/overlay_views.cpp
    ${CMAKE_CURRENT_LIST_DIR}/actions/select.cpp
    ${CMAKE_CURRENT_LIST_DIR}/actions/crop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/actions/deliver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/actions/recognize.cpp
    ${CMAKE_CURRENT_LIST_DIR}/actions/import.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transfer_png.cpp
    ${pixmora_assets_cpp})
target_include_directories(pixmora_app PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pixmora_app PUBLIC
    framework pixmora_json pixmora_settings pixmora_files pixmora_output pixmora_capture pixmora_imaging pixmora_ocr
    pixmora_clipboard nlohmann_json::nlohmann_json)
find_package(ZLIB REQUIRED)
target_link_libraries(pixmora_app PRIVATE ZLIB::ZLIB)
pkg_check_modules(APP_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
target_link_libraries(pixmora_app PRIVATE PkgConfig::APP_GTK)

add_executable(pixmora ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(pixmora PRIVATE pixmora_app)
