# Saving with file naming and the capture mark; delivery output. The settings are in settings/.
add_library(pixmora_files STATIC ${CMAKE_CURRENT_LIST_DIR}/files.cpp)
target_include_directories(pixmora_files PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pixmora_files PUBLIC framework_core)

add_library(pixmora_output STATIC ${CMAKE_CURRENT_LIST_DIR}/output.cpp)
target_include_directories(pixmora_output PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pixmora_output PUBLIC pixmora_settings pixmora_files pixmora_imaging framework_core framework_notify)
