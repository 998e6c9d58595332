# Settings, saving with file naming, and notifications.
add_library(pixmora_settings STATIC settings.cpp files.cpp output.cpp)
target_include_directories(pixmora_settings PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pixmora_settings PUBLIC pixmora_imaging framework_core framework_notify nlohmann_json::nlohmann_json)
