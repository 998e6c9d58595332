/*
 * Writes each accepted record to standard output and to one append-only file, using a single
 * static Logger. The functions init, write and shutdown lock its mutex for their whole run, so
 * records from different threads do not interleave and the file is not swapped in the middle of a
 * write. The helpers close_file and restart_file take no lock and rely on the caller holding it.
 * The file size is counted in memory, so the limit needs no system call per record.
 */
#include "framework/log.h"

#include "framework/write_all.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace framework::log {
namespace {

struct Logger {
    std::mutex mutex;
    bool active = false;
    Config config;
    int fd = -1;
    std::size_t file_size = 0;
};

Logger& logger() {
    static Logger instance;
    return instance;
}

// Resets the size together with the descriptor, so a file opened next starts counting from zero.
// Harmless when nothing is open.
void close_file(Logger& l) {
    if (l.fd >= 0) {
        ::close(l.fd);
        l.fd = -1;
    }
    l.file_size = 0;
}

// Deletes the file and begins a new, empty one.
bool restart_file(Logger& l) {
    close_file(l);
    ::unlink(l.config.file.c_str());
    l.fd = ::open(l.config.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return l.fd >= 0;
}

} // namespace

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return "WARN";
    case Level::Info:
        return "INFO";
    case Level::Debug:
        return "DEBUG";
    case Level::Trace:
        return "TRACE";
    }
    return "INFO";
}

std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
    std::string line;
    // 40 covers the fixed parts: 22 characters of stamp, 6 of brackets, space and newline, and at
    // most 5 of level name make 33.
    line.reserve(target.size() + message.size() + 40);
    line += stamp;
    line += '[';
    line += target;
    line += "][";
    line += level_name(level);
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

std::expected<void, std::string> init(const Config& config) {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    close_file(l);
    // Stays false until the last step, so after a failed init records are discarded for standard
    // output too.
    l.active = false;
    l.config = config;
    if (!config.file.empty()) {
        std::error_code ec;
        if (config.file.has_parent_path())
            std::filesystem::create_directories(config.file.parent_path(), ec);
        if (ec)
            return std::unexpected(ec.message());
        l.fd = ::open(config.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (l.fd < 0)
            return std::unexpected(std::string(std::strerror(errno)));
        struct stat st{};
        if (::fstat(l.fd, &st) == 0)
            l.file_size = static_cast<std::size_t>(st.st_size);
        if (l.file_size >= config.max_file_bytes && !restart_file(l))
            return std::unexpected(std::string(std::strerror(errno)));
    }
    l.active = true;
    return {};
}

void shutdown() {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    close_file(l);
    l.active = false;
}

void write(Level level, std::string_view target, std::string_view message) {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    // Levels rise from Error to Trace: with min_level Info (2), Debug (3) is dropped and Warn (1)
    // passes.
    if (!l.active || level > l.config.min_level)
        return;
    std::string line = format_record(level, target, message, std::chrono::system_clock::now());
    if (l.config.to_stdout) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (l.fd < 0)
        return;
    // With a limit of 40000 and 39950 bytes present, a 50-byte line still fits and a 51-byte line
    // restarts the file. The test for a non-empty file lets a record longer than the limit go into
    // an empty one.
    if (l.file_size > 0 && l.file_size + line.size() > l.config.max_file_bytes && !restart_file(l))
        return;
    (void)framework::write_all(l.fd, line);
    l.file_size += line.size();
}

} // namespace framework::log
