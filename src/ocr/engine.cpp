#include "ocr/engine.h"

#include <ReadBarcode.h>
#include <allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace ocr::engine {
namespace {

constexpr const char* k_languages = "deu+eng";
constexpr std::size_t k_max_upscaled_pixels = 2560 * 1600;

struct PixDeleter {
    void operator()(Pix* pix) const noexcept { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

struct TextDeleter {
    void operator()(char* text) const noexcept { delete[] text; }
};
using TextPtr = std::unique_ptr<char[], TextDeleter>;

struct ApiDeleter {
    void operator()(tesseract::TessBaseAPI* api) const noexcept {
        api->End();
        delete api;
    }
};
using ApiPtr = std::unique_ptr<tesseract::TessBaseAPI, ApiDeleter>;

struct Grey {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// Composited over white, so that text on a transparent background stays readable.
Grey to_grey(const imaging::Image& image) {
    Grey grey{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    std::size_t count = std::size_t{image.width} * image.height;
    grey.pixels.resize(count);
    const std::uint8_t* p = image.pixels.data();
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        unsigned white = 255u - p[3];
        unsigned r = p[0] + white, g = p[1] + white, b = p[2] + white;
        grey.pixels[i] = static_cast<std::uint8_t>(std::min(255u, (77 * r + 150 * g + 29 * b + 128) >> 8));
    }
    return grey;
}

// Turns light text on dark ground into dark text on light ground, region by region: a cell of
// 4x4 pixels is inverted when most pixels of the square around it are dark. Tesseract reads dark
// on light far better, and its own inverted second pass costs a full extra recognition of every
// weak line. Counting per cell keeps the tables small for the largest images we accept.
void invert_dark_regions(Grey& grey) {
    constexpr int cell = 4;
    // Wider than the strokes and gaps of ordinary text, so a glyph never decides its own ground.
    constexpr int radius = 5;
    const int w = grey.width, h = grey.height;
    const int cw = (w + cell - 1) / cell, ch = (h + cell - 1) / cell;
    // Dark pixels per cell, summed up to each cell (a summed-area table with a zero border).
    std::vector<std::uint32_t> sum(std::size_t(cw + 1) * (ch + 1), 0);
    auto at = [&](int cx, int cy) -> std::uint32_t& { return sum[std::size_t(cy) * (cw + 1) + cx]; };
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = &grey.pixels[std::size_t(y) * w];
        for (int x = 0; x < w; ++x)
            at(x / cell + 1, y / cell + 1) += row[x] < 128 ? 1 : 0;
    }
    for (int cy = 1; cy <= ch; ++cy)
        for (int cx = 1; cx <= cw; ++cx)
            at(cx, cy) += at(cx - 1, cy) + at(cx, cy - 1) - at(cx - 1, cy - 1);
    for (int cy = 0; cy < ch; ++cy) {
        int y0 = std::max(0, cy - radius), y1 = std::min(ch, cy + radius + 1);
        int py0 = y0 * cell, py1 = std::min(h, y1 * cell);
        for (int cx = 0; cx < cw; ++cx) {
            int x0 = std::max(0, cx - radius), x1 = std::min(cw, cx + radius + 1);
            int px0 = x0 * cell, px1 = std::min(w, x1 * cell);
            std::uint64_t dark = at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0);
            std::uint64_t area = std::uint64_t(px1 - px0) * std::uint64_t(py1 - py0);
            if (2 * dark <= area)
                continue;
            for (int y = cy * cell; y < std::min(h, (cy + 1) * cell); ++y)
                for (int x = cx * cell; x < std::min(w, (cx + 1) * cell); ++x)
                    grey.pixels[std::size_t(y) * w + x] = 255 - grey.pixels[std::size_t(y) * w + x];
        }
    }
}

std::vector<std::string> missing_languages(tesseract::TessBaseAPI& api) {
    std::vector<std::string> loaded;
    api.GetLoadedLanguagesAsVector(&loaded);
    std::vector<std::string> missing;
    for (const char* language : {"deu", "eng"})
        if (std::find(loaded.begin(), loaded.end(), language) == loaded.end())
            missing.emplace_back(language);
    return missing;
}

std::expected<ApiPtr, OcrError> start_engine() {
    ApiPtr api(new tesseract::TessBaseAPI());
    // Tesseract's own chatter ("Estimating resolution …") would otherwise go to standard error.
    std::vector<std::string> names{"debug_file"}, values{"/dev/null"};
    // A null data path takes TESSDATA_PREFIX or the packaged tessdata folder.
    int failed = api->Init(nullptr, k_languages, tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false);
    std::vector<std::string> missing = failed == 0 ? missing_languages(*api) : std::vector<std::string>{"deu", "eng"};
    if (!missing.empty()) {
        std::string list, packages;
        for (const auto& language : missing) {
            list += (list.empty() ? "" : ", ") + ("„" + language + "“");
            packages += (packages.empty() ? "" : ", ") + ("tesseract-ocr-" + language);
        }
        return std::unexpected(OcrError{"Sprachdaten " + list + " fehlen (Paket " + packages + ")"});
    }
    // Tesseract's OpenMP loops spin up to ten threads per line; beside other busy threads that makes
    // a call several times slower, and recognition runs on workers anyway. Process-wide, and
    // nothing else here uses OpenMP.
    omp_set_max_active_levels(0);
    api->SetPageSegMode(tesseract::PSM_AUTO);
    api->SetVariable("tessedit_do_invert", "0");
    return api;
}

// The recogniser costs a few hundred milliseconds to set up, so each thread keeps one.
std::expected<tesseract::TessBaseAPI*, OcrError> warm_engine() {
    thread_local ApiPtr engine;
    if (!engine) {
        auto started = start_engine();
        if (!started)
            return std::unexpected(started.error());
        engine = std::move(*started);
    }
    return engine.get();
}

// A horizontal band of the picture, recognised on its own: rows [top, bottom).
struct Band {
    int top = 0;
    int bottom = 0;
    int left = 0;
    int right = 0;
    // Twice the size for small text.
    int scale = 1;
};

// Rows with ink, in runs; the blank rows between them are where a band may end.
struct Run {
    int top = 0;
    int bottom = 0;
};

std::vector<Run> ink_runs(const Grey& grey) {
    std::vector<Run> runs;
    bool open = false;
    for (int y = 0; y < grey.height; ++y) {
        const std::uint8_t* row = &grey.pixels[std::size_t(y) * grey.width];
        const bool ink = std::any_of(row, row + grey.width, [](std::uint8_t value) { return value < 128; });
        if (ink && !open)
            runs.push_back({y, y + 1});
        else if (ink)
            runs.back().bottom = y + 1;
        open = ink;
    }
    return runs;
}

// The usual height of a line of text in rows [top, bottom): the median height of the ink runs in
// narrow columns, where the lines of side-by-side columns of text do not run into each other.
int line_height(const Grey& grey, int top, int bottom) {
    constexpr int strip = 64;
    std::vector<int> heights;
    for (int left = 0; left < grey.width; left += strip) {
        const int right = std::min(grey.width, left + strip);
        int start = -1;
        for (int y = top; y <= bottom; ++y) {
            const std::uint8_t* row = &grey.pixels[std::size_t(std::min(y, bottom - 1)) * grey.width];
            const bool ink = y < bottom && std::any_of(row + left, row + right, [](std::uint8_t v) { return v < 128; });
            if (ink && start < 0)
                start = y;
            else if (!ink && start >= 0) {
                heights.push_back(y - start);
                start = -1;
            }
        }
    }
    if (heights.empty())
        return 0;
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
    return heights[heights.size() / 2];
}

// Screen text is small for Tesseract: at twice the size its layout analysis keeps umlaut dots with
// their letters. Text whose lines stand this many rows high or more is read as it is.
constexpr int k_double_below = 24;

// Cuts the picture into up to `count` bands of about equal ink, each ending in the widest gap near
// its share, so that no line of text is cut (gaps of a row or two lie inside lines: umlaut dots).
std::vector<Band> bands_of(const Grey& grey, std::size_t count) {
    std::vector<Run> runs = ink_runs(grey);
    auto scale_of = [&](int top, int bottom) {
        // Past 2560x1600 the doubled picture would cost too much time and memory.
        if (std::size_t(grey.width) * grey.height > k_max_upscaled_pixels)
            return 1;
        const int height = line_height(grey, top, bottom);
        return height > 0 && height < k_double_below ? 2 : 1;
    };
    constexpr int k_min_gap = 3;
    // A band holds a few lines at least: each band costs a layout analysis of its own.
    count = std::clamp<std::size_t>(runs.size() / 4, 1, count);
    std::vector<Band> bands;
    if (count == 1 || runs.empty()) {
        bands.push_back({0, grey.height, 0, grey.width, scale_of(0, grey.height)});
        return bands;
    }
    long total = 0;
    for (const Run& run : runs)
        total += run.bottom - run.top;
    long done = 0;
    int top = 0;
    for (std::size_t i = 0; i + 1 < runs.size() && bands.size() + 1 < count; ++i) {
        done += runs[i].bottom - runs[i].top;
        if (done * long(count) < total * long(bands.size() + 1))
            continue;
        // The widest gap among the next few, from here on.
        std::size_t best = i;
        for (std::size_t k = i; k + 1 < runs.size() && k < i + 4; ++k)
            if (runs[k + 1].top - runs[k].bottom > runs[best + 1].top - runs[best].bottom)
                best = k;
        if (runs[best + 1].top - runs[best].bottom < k_min_gap)
            continue;
        for (std::size_t k = i + 1; k <= best; ++k)
            done += runs[k].bottom - runs[k].top;
        const int cut = (runs[best].bottom + runs[best + 1].top) / 2;
        bands.push_back({top, cut, 0, grey.width, scale_of(top, cut)});
        top = cut;
        i = best;
    }
    bands.push_back({top, grey.height, 0, grey.width, scale_of(top, grey.height)});
    return bands;
}

// Blank pixels kept around the ink of a block: more than anti-aliasing spreads a glyph.
constexpr int k_ink_pad = 4;

// The block cut down to its ink and a few pixels around it. The ground between side-by-side columns
// may change tone (a panel beside a page); a block holding both tones side by side, such as a broad
// light strip beside a short grey panel, is read by Tesseract as one picture without text. A block
// without dark ink stays whole: it may still hold faint text.
Band ink_box(const Grey& grey, const Band& block) {
    int top = block.bottom, bottom = block.top, left = block.right, right = block.left;
    for (int y = block.top; y < block.bottom; ++y) {
        const std::uint8_t* row = &grey.pixels[std::size_t(y) * grey.width];
        for (int x = block.left; x < block.right; ++x)
            if (row[x] < 128) {
                top = std::min(top, y);
                bottom = std::max(bottom, y + 1);
                left = std::min(left, x);
                right = std::max(right, x + 1);
            }
    }
    if (top >= bottom)
        return block;
    return Band{std::max(block.top, top - k_ink_pad), std::min(block.bottom, bottom + k_ink_pad),
                std::max(block.left, left - k_ink_pad), std::min(block.right, right + k_ink_pad), block.scale};
}

// Splits each band where a wide blank column runs through it, so that the lines of side-by-side
// columns of text are never read as one line (a band of a few lines gives the layout analysis
// too little to find the columns itself).
std::vector<Band> blocks_of(const Grey& grey, const std::vector<Band>& bands) {
    std::vector<Band> blocks;
    for (const Band& band : bands) {
        std::vector<bool> ink(std::size_t(grey.width), false);
        for (int y = band.top; y < band.bottom; ++y) {
            const std::uint8_t* row = &grey.pixels[std::size_t(y) * grey.width];
            for (int x = 0; x < grey.width; ++x)
                if (row[x] < 128)
                    ink[std::size_t(x)] = true;
        }
        const int height = line_height(grey, band.top, band.bottom);
        // Far wider than the space between words.
        const int wide = std::max(32, 3 * height);
        int left = 0, blank = 0;
        for (int x = 0; x < grey.width; ++x) {
            if (!ink[std::size_t(x)]) {
                ++blank;
                continue;
            }
            if (blank >= wide && x - blank > left) {
                const int cut = x - blank / 2;
                blocks.push_back({band.top, band.bottom, left, cut, band.scale});
                left = cut;
            }
            blank = 0;
        }
        blocks.push_back({band.top, band.bottom, left, grey.width, band.scale});
    }
    for (Band& block : blocks)
        block = ink_box(grey, block);
    return blocks;
}

// Blank pixels around a band: Tesseract drops lines that touch the picture's edge.
constexpr int k_band_margin = 8;

// The band's ground: its most common grey level. The margin takes this level, not white: beside a
// white margin a mid-grey ground (a grey panel, or a dark blue one once inverted) becomes a second
// tone that Tesseract's global threshold splits from the white, so the whole ground turns black and
// the text in it is lost.
std::uint8_t ground_of(const Grey& grey, const Band& band) {
    std::array<std::uint32_t, 256> histogram{};
    for (int y = band.top; y < band.bottom; ++y) {
        const std::uint8_t* row = &grey.pixels[std::size_t(y) * grey.width];
        for (int x = band.left; x < band.right; ++x)
            ++histogram[row[x]];
    }
    return static_cast<std::uint8_t>(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
}

PixPtr band_pix(const Grey& grey, const Band& band) {
    const int rows = band.bottom - band.top, columns = band.right - band.left;
    PixPtr pix(pixCreate(columns + 2 * k_band_margin, rows + 2 * k_band_margin, 8));
    if (!pix)
        return nullptr;
    pixSetAllArbitrary(pix.get(), ground_of(grey, band));
    for (int y = 0; y < rows; ++y) {
        l_uint32* line = pixGetData(pix.get()) + std::size_t(y + k_band_margin) * pixGetWpl(pix.get());
        const std::uint8_t* source = &grey.pixels[std::size_t(band.top + y) * grey.width + band.left];
        for (int x = 0; x < columns; ++x)
            SET_DATA_BYTE(line, x + k_band_margin, source[x]);
    }
    if (band.scale == 1)
        return pix;
    return PixPtr(pixScaleGray2xLI(pix.get()));
}

// One recognised line, in pixels of the whole picture.
struct Line {
    double top = 0;
    double left = 0;
    double bottom = 0;
    // Where the glyphs stand, at the middle of the line.
    double baseline = 0;
    std::string text;
};

// The lines of one band.
std::expected<std::vector<Line>, OcrError> read_band(const Grey& grey, const Band& band) {
    auto engine = warm_engine();
    if (!engine)
        return std::unexpected(engine.error());
    tesseract::TessBaseAPI& api = **engine;
    PixPtr pix = band_pix(grey, band);
    if (!pix)
        return std::unexpected(OcrError{"Kein Speicher für das Bild"});
    api.SetImage(pix.get());
    api.SetSourceResolution(96 * band.scale);
    struct Clear {
        tesseract::TessBaseAPI& api;
        ~Clear() { api.Clear(); }
    } clear{api};
    if (api.Recognize(nullptr) != 0)
        return std::unexpected(OcrError{"Tesseract konnte das Bild nicht auswerten"});

    std::vector<Line> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    const double scale = band.scale;
    auto to_y = [&](int y) { return band.top + y / scale - k_band_margin; };
    if (it) {
        do {
            TextPtr text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!text)
                continue;
            std::string line(text.get());
            // Tesseract ends each line with a line feed; a blank "line" is no recognised text.
            while (!line.empty() && line.back() == '\n')
                line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos)
                continue;
            int left = 0, top = 0, right = 0, bottom = 0;
            if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom))
                continue;
            int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
            const double baseline = it->Baseline(tesseract::RIL_TEXTLINE, &x1, &y1, &x2, &y2)
                                        ? to_y(y1) + (to_y(y2) - to_y(y1)) / 2
                                        : to_y(bottom);
            lines.push_back({to_y(top), band.left + left / scale - k_band_margin, to_y(bottom), baseline,
                             std::move(line)});
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    return lines;
}

// The lines in reading order. Lines that stand on one baseline side by side (a row of buttons, a
// toolbar, columns that line up) are one row of the picture and share the row's top, so that they
// come out left to right: their own tops differ with their glyphs (the dots of a capital umlaut
// stand above every other letter) and would put them in any order.
std::vector<std::string> in_reading_order(std::vector<Line> lines, const Grey& grey) {
    std::vector<std::size_t> by_baseline(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        by_baseline[i] = i;
    std::stable_sort(by_baseline.begin(), by_baseline.end(),
                     [&](std::size_t a, std::size_t b) { return lines[a].baseline < lines[b].baseline; });
    std::vector<double> row_top(lines.size());
    for (std::size_t start = 0; start < by_baseline.size();) {
        // A row: the lines whose baselines lie within a third of the first one's height of it.
        const Line& first = lines[by_baseline[start]];
        const double reach = std::max(1.0, (first.bottom - first.top) / 3);
        std::size_t end = start + 1;
        while (end < by_baseline.size() && lines[by_baseline[end]].baseline - first.baseline <= reach)
            ++end;
        double top = first.top;
        for (std::size_t k = start; k < end; ++k)
            top = std::min(top, lines[by_baseline[k]].top);
        for (std::size_t k = start; k < end; ++k)
            row_top[by_baseline[k]] = top;
        start = end;
    }
    std::vector<LineBox> boxes;
    boxes.reserve(lines.size());
    const double width = grey.width, height = grey.height;
    for (std::size_t i = 0; i < lines.size(); ++i)
        boxes.push_back({row_top[i] / height, lines[i].left / width, std::move(lines[i].text)});
    return order_lines(std::move(boxes));
}

// Threads that each keep a warm recogniser, shared by every call: the bands of one picture are
// read at the same time, and the recognisers' set-up is paid once per thread.
class Recognisers {
  public:
    static Recognisers& shared() {
        static Recognisers pool(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
        return pool;
    }
    ~Recognisers() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (auto& thread : m_threads)
            thread.join();
    }
    [[nodiscard]] std::size_t size() const { return m_threads.size(); }

    // Runs every task and returns once all have ended.
    void run_all(std::vector<std::function<void()>> tasks) {
        std::size_t left = tasks.size();
        std::mutex done_mutex;
        std::condition_variable done;
        {
            std::lock_guard lock(m_mutex);
            for (auto& task : tasks)
                m_queue.push_back([&, task = std::move(task)] {
                    task();
                    std::lock_guard done_lock(done_mutex);
                    if (--left == 0)
                        done.notify_one();
                });
        }
        m_wake.notify_all();
        std::unique_lock lock(done_mutex);
        done.wait(lock, [&] { return left == 0; });
    }

  private:
    explicit Recognisers(unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            m_threads.emplace_back([this] { work(); });
    }
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
                if (m_queue.empty())
                    return;
                task = std::move(m_queue.front());
                m_queue.pop_front();
            }
            task();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

std::vector<std::string> read_codes(const Grey& grey) {
    ZXing::ImageView view(grey.pixels.data(), grey.width, grey.height, ZXing::ImageFormat::Lum);
    ZXing::DecodeHints hints;
    // Debian builds ZXing 1.4 with assertions on, and merging the results of the downscaled pass
    // compares linear codes in a way that aborts the process on an EAN-13 (fixed in later
    // releases); try harder already scans every row at full size.
    hints.setTryHarder(true).setTryRotate(true).setTryDownscale(false);
    std::vector<std::string> codes;
    for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints)) {
        // A code holding binary data has no text to hand on.
        if (!result.isValid() || result.contentType() == ZXing::ContentType::Binary)
            continue;
        codes.push_back(result.text());
    }
    return codes;
}

std::vector<std::string> read_codes_either_way(const Grey& grey) {
    std::vector<std::string> codes = read_codes(grey);
    if (!codes.empty())
        return codes;
    // Dark pages draw their codes light on dark, which the reader does not look for.
    Grey inverted = grey;
    for (std::uint8_t& value : inverted.pixels)
        value = static_cast<std::uint8_t>(255 - value);
    return read_codes(inverted);
}

} // namespace

std::expected<Recognition, OcrError> recognize(const imaging::Image& image) {
    if (image.width == 0 || image.height == 0)
        return Recognition{};
    // Both libraries take sizes and strides as int.
    constexpr std::uint32_t max_side = std::numeric_limits<int>::max() / 4;
    if (image.width > max_side || image.height > max_side ||
        image.pixels.size() != std::size_t{image.width} * image.height * 4)
        return std::unexpected(OcrError{"Die Bilddaten passen nicht zur Bildgröße"});

    const Grey grey = to_grey(image);
    Grey text = grey;
    invert_dark_regions(text);
    std::vector<Band> bands = blocks_of(text, bands_of(text, Recognisers::shared().size()));

    std::vector<std::string> codes;
    std::vector<std::expected<std::vector<Line>, OcrError>> read(bands.size());
    std::vector<std::function<void()>> tasks;
    tasks.push_back([&] {
        try {
            codes = read_codes_either_way(grey);
        } catch (const std::bad_alloc&) {
            codes.clear();
        }
    });
    for (std::size_t i = 0; i < bands.size(); ++i)
        tasks.push_back([&, i] {
            try {
                read[i] = read_band(text, bands[i]);
            } catch (const std::bad_alloc&) {
                read[i] = std::unexpected(OcrError{"Kein Speicher für das Bild"});
            }
        });
    Recognisers::shared().run_all(std::move(tasks));

    std::vector<Line> lines;
    for (auto& band : read) {
        if (!band)
            return std::unexpected(band.error());
        std::move(band->begin(), band->end(), std::back_inserter(lines));
    }
    return Recognition{in_reading_order(std::move(lines), text), std::move(codes)};
}

} // namespace ocr::engine
