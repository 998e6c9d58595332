// Recognition of a typical selection and of a whole screen: a warm engine (one per thread, kept
// between calls), a fresh engine per call (each call on a new thread), and the tesseract command
// line tool on the same picture as a peer. Prints medians.
#include "canvas.h"
#include "imaging/codec.h"
#include "ocr/engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const k_words[] = {"Größe", "Übersicht", "für", "Straße", "the", "quick", "report", "Fenster",
                               "Datei", "speichern", "öffnen", "Bild", "window", "settings", "Maßnahme",
                               "Ärger", "export", "2026", "„Zitat“", "Zwischenablage", "über", "Text"};

std::string sentence(int seed, int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
        if (i)
            s += ' ';
        s += k_words[(seed * 7 + i * 13) % std::size(k_words)];
    }
    return s;
}

// A selection of a dialog: a heading and a few lines of 15 px text.
imaging::Image crop() {
    ocr_test::Canvas canvas(1000, 300);
    canvas.text(24, 16, "Einstellungen für die Aufnahme", 20, 20);
    for (int line = 0; line < 8; ++line)
        canvas.text(24, 56 + line * 28, sentence(line, 9), 15, 40);
    return canvas.image();
}

// A full screen: a dark title bar, two columns of 14 px text and a dark side panel.
imaging::Image screen() {
    ocr_test::Canvas canvas(1920, 1080);
    canvas.fill(0, 0, 1920, 40, 35);
    canvas.text(16, 10, "Pixmora – Bearbeiten – Ansicht – Hilfe", 15, 230);
    for (int line = 0; line < 34; ++line) {
        canvas.text(40, 60 + line * 29, sentence(line, 10), 14, 30);
        canvas.text(760, 60 + line * 29, sentence(line + 50, 10), 14, 30);
    }
    canvas.fill(1480, 40, 440, 1040, 45);
    for (int line = 0; line < 30; ++line)
        canvas.text(1500, 60 + line * 33, sentence(line + 90, 4), 14, 220);
    return canvas.image();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double time_ms(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void check(const std::expected<ocr::Recognition, ocr::OcrError>& result) {
    if (!result) {
        std::fprintf(stderr, "%s\n", ocr::display_text(result.error()).c_str());
        std::exit(1);
    }
}

void bench(const char* name, const imaging::Image& image, int runs) {
    std::vector<double> warm, fresh, peer;
    std::size_t lines = 0;
    check(ocr::engine::recognize(image)); // warms this thread's engine
    for (int i = 0; i < runs; ++i)
        warm.push_back(time_ms([&] {
            auto result = ocr::engine::recognize(image);
            check(result);
            lines = result->lines.size();
        }));
    for (int i = 0; i < runs; ++i)
        fresh.push_back(time_ms([&] { std::thread([&] { check(ocr::engine::recognize(image)); }).join(); }));

    auto file = std::filesystem::temp_directory_path() / ("pixmora-ocr-bench-" + std::string(name) + ".png");
    auto png = imaging::codec::encode(image, imaging::codec::Format::Png).value();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    std::string command = "tesseract '" + file.string() + "' - -l deu+eng >/dev/null 2>&1";
    for (int i = 0; i < runs; ++i)
        peer.push_back(time_ms([&] { (void)std::system(command.c_str()); }));
    std::filesystem::remove(file);

    std::printf("%-8s %4ux%-4u %3zu lines   warm %7.1f ms   fresh %7.1f ms   tesseract CLI %7.1f ms\n", name,
                image.width, image.height, lines, median(warm), median(fresh), median(peer));
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::printf("medians of %d runs, OMP_THREAD_LIMIT=%s\n", runs,
                std::getenv("OMP_THREAD_LIMIT") ? std::getenv("OMP_THREAD_LIMIT") : "(unset)");
    bench("crop", crop(), runs);
    bench("screen", screen(), runs);
}
