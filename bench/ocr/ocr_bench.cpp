// Recognition of a typical selection, a sparse whole screen and a dense page: a warm engine (one
// per thread, kept between calls), a fresh engine per call (each call on a new thread), and the
// tesseract command line tool on the same picture as a peer. Prints medians, the character error
// rates of both over the lines sorted (so that reading order does not count), the word error rates
// in reading order (where it does), and the load.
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
#include <iterator>
#include <string>
#include <thread>
#include <utility>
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

struct Page {
    imaging::Image image;
    std::vector<std::string> lines;
};

// A selection of a dialog: a heading and a few lines of 15 px text.
Page crop() {
    ocr_test::Canvas canvas(1000, 300);
    Page page;
    page.lines.push_back("Einstellungen für die Aufnahme");
    canvas.text(24, 16, page.lines.back(), 20, 20);
    for (int line = 0; line < 8; ++line) {
        page.lines.push_back(sentence(line, 9));
        canvas.text(24, 56 + line * 28, page.lines.back(), 15, 40);
    }
    page.image = canvas.image();
    return page;
}

// A full screen: a dark title bar, two columns of 14 px text and a dark side panel; 99 lines.
Page screen() {
    ocr_test::Canvas canvas(1920, 1080);
    Page page;
    canvas.fill(0, 0, 1920, 40, 35);
    page.lines.push_back("Pixmora – Bearbeiten – Ansicht – Hilfe");
    canvas.text(16, 10, page.lines.back(), 15, 230);
    for (int line = 0; line < 34; ++line) {
        page.lines.push_back(sentence(line, 10));
        canvas.text(40, 60 + line * 29, page.lines.back(), 14, 30);
        page.lines.push_back(sentence(line + 50, 10));
        canvas.text(760, 60 + line * 29, page.lines.back(), 14, 30);
    }
    canvas.fill(1480, 40, 440, 1040, 45);
    for (int line = 0; line < 30; ++line) {
        page.lines.push_back(sentence(line + 90, 4));
        canvas.text(1500, 60 + line * 33, page.lines.back(), 14, 220);
    }
    page.image = canvas.image();
    return page;
}

// A dense document page at 1080p: 55 long lines of 13 px text.
Page dense() {
    ocr_test::Canvas canvas(1920, 1080);
    Page page;
    for (int line = 0; line < 55; ++line) {
        page.lines.push_back(sentence(line * 3, 24));
        canvas.text(30, 12 + line * 19, page.lines.back(), 13, 25);
    }
    page.image = canvas.image();
    return page;
}

// A toolbar and dialog buttons: rows of 15 px labels, many of them starting with a capital umlaut.
Page buttons() {
    const char* const labels[] = {"Datei", "Öffnen", "Ähnliche", "Übernehmen", "abbrechen", "Ändern",
                                  "Speichern", "Über", "Ansicht", "Öffentlich", "Hilfe", "Überblick"};
    ocr_test::Canvas canvas(1400, 420);
    canvas.fill(0, 0, 1400, 420, 238);
    Page page;
    for (int row = 0; row < 8; ++row) {
        std::string line;
        int x = 24;
        for (int i = 0; i < 6; ++i) {
            const std::string label = labels[(row * 5 + i * 7) % std::size(labels)];
            const int width = canvas.text_width(label, 15) + 28;
            canvas.fill(x, 14 + row * 50, width, 36, 150);
            canvas.fill(x + 1, 15 + row * 50, width - 2, 34, 252);
            canvas.text(x + 14, 23 + row * 50, label, 15, 20);
            x += width + 40;
            line += (line.empty() ? "" : " ") + label;
        }
        page.lines.push_back(line);
    }
    page.image = canvas.image();
    return page;
}

// Light grey 15 px text on a dark blue panel.
Page dark_blue() {
    ocr_test::Canvas canvas(1000, 300);
    canvas.fill(0, 0, 1000, 300, ocr_test::Rgb{0x20406f});
    Page page;
    for (int line = 0; line < 9; ++line) {
        page.lines.push_back(sentence(line + 20, 9));
        canvas.text(24, 16 + line * 30, page.lines.back(), 15, ocr_test::Rgb{0xa0a0a0});
    }
    page.image = canvas.image();
    return page;
}

std::string in_order(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

std::string sorted_text(std::vector<std::string> lines) {
    for (auto& line : lines)
        while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
            line.pop_back();
    std::erase_if(lines, [](const std::string& line) { return line.find_first_not_of(' ') == std::string::npos; });
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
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

void bench(const char* name, const Page& page, int runs) {
    const imaging::Image& image = page.image;
    std::vector<double> warm, fresh, peer;
    std::size_t lines = 0;
    double cer = 0, wer = 0;
    check(ocr::engine::recognize(image)); // warms this thread's engine
    for (int i = 0; i < runs; ++i)
        warm.push_back(time_ms([&] {
            auto result = ocr::engine::recognize(image);
            check(result);
            lines = result->lines.size();
            cer = ocr_test::character_error_rate(sorted_text(page.lines), sorted_text(result->lines));
            wer = ocr_test::word_error_rate(in_order(page.lines), in_order(result->lines));
        }));
    for (int i = 0; i < runs; ++i)
        fresh.push_back(time_ms([&] { std::thread([&] { check(ocr::engine::recognize(image)); }).join(); }));

    auto file = std::filesystem::temp_directory_path() / ("pixmora-ocr-bench-" + std::string(name) + ".png");
    auto out = std::filesystem::temp_directory_path() / ("pixmora-ocr-bench-" + std::string(name));
    auto png = imaging::codec::encode(image, imaging::codec::Format::Png).value();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    std::string command = "tesseract '" + file.string() + "' '" + out.string() + "' -l deu+eng >/dev/null 2>&1";
    for (int i = 0; i < runs; ++i)
        peer.push_back(time_ms([&] {
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "the tesseract command failed (package tesseract-ocr)\n");
                std::exit(1);
            }
        }));
    std::ifstream text(out.string() + ".txt");
    const std::string peer_text((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
    const double peer_cer = ocr_test::character_error_rate(sorted_text(page.lines), sorted_text(split_lines(peer_text)));
    const double peer_wer = ocr_test::word_error_rate(in_order(page.lines), peer_text);
    std::filesystem::remove(file);
    std::filesystem::remove(out.string() + ".txt");

    std::printf("%-9s %4ux%-4u %3zu lines   warm %7.1f ms (CER %.2f %%, WER %.1f %%)   fresh %7.1f ms   "
                "tesseract CLI %7.1f ms (CER %.2f %%, WER %.1f %%)\n",
                name, image.width, image.height, lines, median(warm), cer * 100, wer * 100, median(fresh),
                median(peer), peer_cer * 100, peer_wer * 100);
}

double load_average() {
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

} // namespace

int main(int argc, char** argv) {
    // Lines appear as each page is done, also when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::printf("medians of %d runs, OMP_THREAD_LIMIT=%s\n", runs,
                std::getenv("OMP_THREAD_LIMIT") ? std::getenv("OMP_THREAD_LIMIT") : "(unset)");
    std::printf("load average %.1f on %u cores\n", load_average(), std::thread::hardware_concurrency());
    // Further arguments name the pages to run; none runs them all.
    auto wanted = [&](const char* name) {
        if (argc <= 2)
            return true;
        for (int i = 2; i < argc; ++i)
            if (std::string(argv[i]) == name)
                return true;
        return false;
    };
    const std::pair<const char*, Page (*)()> pages[] = {
        {"crop", crop}, {"screen", screen}, {"dense", dense}, {"buttons", buttons}, {"darkblue", dark_blue}};
    for (const auto& [name, make] : pages)
        if (wanted(name))
            bench(name, make(), runs);
    std::printf("load average %.1f\n", load_average());
}
