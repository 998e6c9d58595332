pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)

# Desktop notifications over libnotify; the interface header stays free of GLib.
add_library(framework_notify STATIC notify.cpp)
target_include_directories(framework_notify PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(framework_notify PRIVATE PkgConfig::LIBNOTIFY PUBLIC Threads::Threads)
