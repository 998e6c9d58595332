# Accelerators, global shortcuts on the X root window, tray icons and the window menu bar.
pkg_check_modules(AYATANA REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)

target_sources(framework PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/accelerator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shortcuts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/menu_widgets.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
    ${CMAKE_CURRENT_LIST_DIR}/menu_bar.cpp)
target_link_libraries(framework PRIVATE PkgConfig::AYATANA)
