pkg_check_modules(NOTIFY_GIO REQUIRED IMPORTED_TARGET gio-2.0)

# Desktop notifications over the session bus; the interface header stays free of GLib.
add_library(framework_notify STATIC notify.cpp)
target_include_directories(framework_notify PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(framework_notify PRIVATE PkgConfig::NOTIFY_GIO framework_core PUBLIC Threads::Threads)
