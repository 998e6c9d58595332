/*
 * Gives each test a folder of its own, holding a log file and an empty output folder, and reads
 * both back as plain values to compare.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "framework/log.h"

// A fresh folder per test on the build's disk, and the log records written meanwhile.
class ScratchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps two runs of the same test at once out of each other's folder.
        m_dir = std::filesystem::path(PIXMORA_TEST_SCRATCH) /
                (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                 std::to_string(::getpid()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir / "out");
        // The folder must exist by now, as the log file lies in it. A failure here skips the test
        // body, but TearDown still runs.
        ASSERT_TRUE(framework::log::init({.file = m_dir / "test.log", .to_stdout = false}));
    }
    void TearDown() override {
        framework::log::shutdown();
        std::filesystem::remove_all(m_dir);
    }
    std::vector<std::string> log_lines() const {
        std::ifstream in(m_dir / "test.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The names in the output folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir / "out"))
            out.push_back(entry.path().filename().string());
        // Directory iteration has no specified order.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::filesystem::path m_dir;
};

// A file that can't be opened gives an empty string, just as an empty one does.
inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
