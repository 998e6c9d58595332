#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The process-wide logger: every record goes to standard output and to a size-limited file.
// Until init() has run, records are discarded.
namespace framework::log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Config {
    Level min_level = Level::Info;
    // Empty: standard output only.
    std::filesystem::path file;
    // A record that would take a non-empty file past this size starts a new file; so does a file
    // that already holds this much when the logger is set up. No earlier file is kept.
    std::size_t max_file_bytes = 40000;
    bool to_stdout = true;
};

// Creates the file's folder with its parents and opens the outputs. Calling it again replaces them.
[[nodiscard]] std::expected<void, std::string> init(const Config& config);
// Closes the outputs; later records are discarded again.
void shutdown();

void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }

// "[2025-01-31][09:05:07][target][LEVEL] message\n", date and time in UTC.
[[nodiscard]] std::string format_record(Level level, std::string_view target, std::string_view message,
                                        std::chrono::system_clock::time_point when);
[[nodiscard]] std::string_view level_name(Level level);

} // namespace framework::log
