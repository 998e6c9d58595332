# The decoders, encoders and pixel helpers: plain C++20, so that the fuzzer, built by a compiler
# without <expected>, compiles them as they are.
set(PIXMORA_IMAGING_CORE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/imaging.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pixel_ops.cpp
    ${CMAKE_CURRENT_LIST_DIR}/parallel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/png_codec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/jpeg_codec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gif_codec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tiff_codec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/webp_codec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/heif_codec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decoders.cpp)
