#pragma once

#include <algorithm>
#include <filesystem>
#include <vector>

// The files in a folder whose save has finished, sorted. A save reserves its name with an empty
// file, writes a hidden temporary beside it and renames that over the name once the bytes are on
// disk, so a listing taken meanwhile holds an empty file and the temporary.
inline std::vector<std::filesystem::path> finished_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (!entry.path().filename().native().starts_with('.') && entry.file_size(ec) > 0)
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}
