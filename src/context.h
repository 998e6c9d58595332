#pragma once

#include "framework/app.h"

// The built-in configuration, the window capability and the embedded pages.
namespace pixmora_lib {

inline constexpr const char* app_identifier = "org.pixmora.Pixmora";
inline constexpr const char* product_name = "Pixmora";

// The table the build generates from the web build.
extern const framework::AssetTable embedded_assets;

// Assembles the application context once, before the build; the table is stored unchanged.
[[nodiscard]] framework::Context build_context(const framework::AssetTable& assets);

// The 32 x 32 RGBA default window icon (straight alpha, 4096 bytes).
[[nodiscard]] framework::Icon default_icon();

} // namespace pixmora_lib
