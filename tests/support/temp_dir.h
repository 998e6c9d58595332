#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

// A fresh folder under the temporary directory, removed with everything in it.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(std::string_view prefix = "pixmora") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
        path = ::mkdtemp(pattern.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};
