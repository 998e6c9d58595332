# Settings, saving with file naming, and notifications.
add_library(pixmora_settings STATIC settings.cpp files.cpp)
target_include_directories(pixmora_settings PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pixmora_settings PUBLIC framework_core nlohmann_json::nlohmann_json)
if(TARGET pixmora_imaging AND TARGET framework_notify)
    target_sources(pixmora_settings PRIVATE output.cpp)
    target_link_libraries(pixmora_settings PUBLIC pixmora_imaging framework_notify)
endif()
