/*
 * Saves small generated images and reads the files back to check name, format, size and error
 * texts. save picks the name from a clock and the settings, while save_as writes to the path it is
 * given; several tests show where the two differ. Flat and noisy images steer the automatic choice
 * between PNG and JPEG, and a fixed clock makes names collide on purpose. Formats are judged by
 * the bytes written, and the folder's listing and the log show what else a call left behind.
 */
#include "output.h"

#include "imaging/codec.h"
#include "scratch.h"

#include <csignal>
#include <ctime>
#include <random>
#include <set>
#include <thread>

#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using OutputTest = ScratchTest;

imaging::Image flat_image(std::uint32_t width, std::uint32_t height) {
    // Widening the first factor makes the whole product a std::size_t, so it does not wrap at 32
    // bits where that type is wider. Each pixel takes four bytes.
    imaging::Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = 40;
        image.pixels[i + 1] = 90;
        image.pixels[i + 2] = 200;
        image.pixels[i + 3] = 255;
    }
    return image;
}

// Starts from the flat image so that the fourth byte of each pixel stays 255, and overwrites only
// the three colour bytes.
imaging::Image noise_image(std::uint32_t width, std::uint32_t height) {
    imaging::Image image = flat_image(width, height);
    // The fixed seed gives the same noise on every run, so a format choice that depends on content
    // cannot vary between runs.
    std::mt19937 random(7);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4)
        for (int k = 0; k < 3; ++k)
            image.pixels[i + k] = static_cast<std::uint8_t>(random());
    return image;
}

std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute,
                                                 int second) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so January 2025 is stored as 125 and 0.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether summer time applies on that date. Since the
    // fields are read as local time, the expected file names hold in any time zone.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Read once: mktime rewrites the time-zone state, which the saving threads read.
const auto fixed_time = local_time(2025, 1, 31, 9, 5, 7);
const output::Clock fixed_clock = [] { return fixed_time; };

enum class Kind { Png, Jpeg };

Kind kind_of(const fs::path& path) {
    std::string bytes = read_bytes(path);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that does not scan the file.
    if (bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0)
        return Kind::Png;
    // A file with neither signature fails the test here, yet the function goes on and returns
    // Jpeg, because EXPECT does not leave it.
    EXPECT_EQ(bytes.substr(0, 3), "\xff\xd8\xff") << path;
    return Kind::Jpeg;
}

std::pair<std::uint32_t, std::uint32_t> size_of(const fs::path& path) {
    std::string bytes = read_bytes(path);
    auto image =
        imaging::codec::decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(image) << path;
    // The EXPECT above lets the function continue, so this keeps a failed decode from being
    // dereferenced.
    if (!image)
        return {0, 0};
    return {(*image)->width, (*image)->height};
}

// Fields not set here keep their defaults, so the tests that depend on downscaling set that switch
// themselves.
settings::Settings saving_into(const fs::path& folder, settings::SaveFormat format) {
    settings::Settings s;
    s.custom_save_folder = folder;
    s.save_format = format;
    return s;
}

TEST_F(OutputTest, SaveNamesTheFileFromTheLocalClock) {
    auto s = saving_into(m_dir / "out", settings::SaveFormat::Png);
    // All three saves see the same second, so the second and third have to count on from the first
    // name.
    for (const char* expected : {"Pixmora 2025-01-31 um 09.05.07.png", "Pixmora 2025-01-31 um 09.05.07 2.png",
                                 "Pixmora 2025-01-31 um 09.05.07 3.png"}) {
        auto path = output::save(flat_image(8, 8), s, 1.0, fixed_clock);
        ASSERT_TRUE(path) << output::display_text(path.error());
        EXPECT_EQ(path->filename(), expected);
        EXPECT_EQ(kind_of(*path), Kind::Png);
    }
}

// Content decides only under Auto. With the PNG setting even a photograph stays a PNG, as the last
// case shows.
TEST_F(OutputTest, SaveChoosesTheFormatByContent) {
    const struct {
        const char* label;
        settings::SaveFormat format;
        bool photographic;
        Kind kind;
        const char* extension;
    } cases[] = {
        {"auto, photograph", settings::SaveFormat::Auto, true, Kind::Jpeg, ".jpg"},
        {"auto, flat", settings::SaveFormat::Auto, false, Kind::Png, ".png"},
        {"png, photograph", settings::SaveFormat::Png, true, Kind::Png, ".png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto image = c.photographic ? noise_image(64, 64) : flat_image(64, 64);
        auto path = output::save(image, saving_into(m_dir / "out", c.format), 1.0);
        ASSERT_TRUE(path) << output::display_text(path.error());
        EXPECT_EQ(path->extension(), c.extension);
        EXPECT_EQ(kind_of(*path), c.kind);
    }
}

TEST_F(OutputTest, SaveCreatesTheMissingFolder) {
    // save creates every missing level of the folder in the settings. save_as does not: it reports
    // a missing folder as an error, which a later test checks.
    auto path =
        output::save(flat_image(4, 4), saving_into(m_dir / "a" / "b" / "c", settings::SaveFormat::Png), 2.0);
    ASSERT_TRUE(path) << output::display_text(path.error());
    EXPECT_EQ(path->parent_path(), m_dir / "a" / "b" / "c");
    EXPECT_TRUE(fs::is_regular_file(*path));
}

TEST_F(OutputTest, SavesInTheSameSecondGetTheirOwnFiles) {
    auto s = saving_into(m_dir / "out", settings::SaveFormat::Png);
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector never moves and each thread writes only its
    // own element.
    std::vector<std::expected<fs::path, output::OutputError>> results(6);
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference and outlives them, since they are joined below.
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = output::save(flat_image(32, 32), s, 1.0, fixed_clock); });
    for (auto& t : threads)
        t.join();
    std::set<fs::path> paths;
    for (const auto& r : results) {
        ASSERT_TRUE(r) << output::display_text(r.error());
        paths.insert(*r);
        // Decoding at the full size shows that no thread's file was cut short or mixed with
        // another's.
        EXPECT_EQ(size_of(*r), std::pair(32u, 32u));
    }
    // Two saves given the same path would make the set smaller than the results. The listing then
    // shows that there are exactly as many files, with no temporary one left.
    EXPECT_EQ(paths.size(), results.size());
    EXPECT_EQ(names().size(), results.size());
}

TEST_F(OutputTest, DownscaleToOnePixelPerPoint) {
    const struct {
        std::uint32_t width, height;
        double scale;
        bool downscale;
        // Sizes are divided by the scale and rounded to the nearest pixel, halves upwards: 2881 /
        // 2 = 1440.5 gives 1441, and 200 / 1.5 = 133.3 gives 133. A side never drops below 1, as 1
        // / 3 shows. A scale of 1 or less, or one that is not a number, leaves the size alone.
        std::uint32_t saved_width, saved_height;
    } cases[] = {
        {2881, 1801, 2.0, true, 1441, 901}, {1, 1, 3.0, true, 1, 1},
        {300, 200, 1.0, true, 300, 200},    {300, 200, 2.0, false, 300, 200},
        {300, 200, 0.5, true, 300, 200},    {300, 200, std::nan(""), true, 300, 200},
        {300, 200, 1.5, true, 200, 133},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                     std::to_string(c.scale));
        fs::path target = m_dir / "out" / "scaled.png";
        auto saved = output::save_as(flat_image(c.width, c.height), c.downscale, target, c.scale);
        ASSERT_TRUE(saved) << output::display_text(saved.error());
        EXPECT_EQ(size_of(target), std::pair(c.saved_width, c.saved_height));

        // The same case goes through save, where the switch comes from the settings instead of an
        // argument. Both ways must give the same size.
        settings::Settings s = saving_into(m_dir / "auto", settings::SaveFormat::Png);
        s.downscale_on_save = c.downscale;
        auto path = output::save(flat_image(c.width, c.height), s, c.scale);
        ASSERT_TRUE(path) << output::display_text(path.error());
        EXPECT_EQ(size_of(*path), std::pair(c.saved_width, c.saved_height));
    }
}

// A capture already encoded for the shot store is written as it is, unless the file must be a
// JPEG or a downscaled copy, which are made from the image.
TEST_F(OutputTest, SaveWritesTheGivenPngOnlyWhereItIsTheFile) {
    const struct {
        const char* label;
        settings::SaveFormat format;
        bool photographic;
        double scale;
        // True where the file must equal the given bytes, tail included. The last case has to be
        // encoded anew, because 64 pixels at scale 2 become 32.
        bool given_bytes;
        Kind kind;
        std::uint32_t saved_width;
    } cases[] = {
        {"png at one pixel a point", settings::SaveFormat::Png, true, 1.0, true, Kind::Png, 64},
        {"auto, flat", settings::SaveFormat::Auto, false, 1.0, true, Kind::Png, 64},
        {"auto, photograph", settings::SaveFormat::Auto, true, 1.0, false, Kind::Jpeg, 64},
        {"png downscaled", settings::SaveFormat::Png, false, 2.0, false, Kind::Png, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto image = c.photographic ? noise_image(64, 64) : flat_image(64, 64);
        // Bytes no encoder of ours would write, so the file shows which way it was made.
        auto png = imaging::codec::encode(image, imaging::codec::Format::Png).value();
        // The tail follows the end of the PNG data, so the file still decodes for the size check
        // below.
        png.insert(png.end(), {'t', 'a', 'i', 'l'});
        settings::Settings s = saving_into(m_dir / c.label, c.format);
        s.downscale_on_save = true;
        auto path = output::save(image, png, s, c.scale);
        ASSERT_TRUE(path) << output::display_text(path.error());
        EXPECT_EQ(kind_of(*path), c.kind);
        // Comparing the two booleans lets one line check both directions, and keeps the raw image
        // bytes out of a failure message.
        EXPECT_EQ(read_bytes(*path) == std::string(png.begin(), png.end()), c.given_bytes);
        EXPECT_EQ(size_of(*path).first, c.saved_width);
    }
}

TEST_F(OutputTest, SaveAsFollowsTheExtension) {
    const struct {
        // Only "jpg" and "jpeg" give a JPEG, in upper or lower case; anything else, "jpe"
        // included, gives a PNG. In ".jpg" the leading dot starts a hidden file's name, so
        // std::filesystem sees no extension there.
        const char* name;
        Kind kind;
    } cases[] = {
        {"Bild.JPEG", Kind::Jpeg}, {"Bild.jpg", Kind::Jpeg}, {"Bild.JpG", Kind::Jpeg},
        {"Bild.jpe", Kind::Png},   {"Bild", Kind::Png},      {".jpg", Kind::Png},
        {"Bild.png", Kind::Png},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = m_dir / "out" / c.name;
        // save_as has to replace a file that is already there, where save would count on to a free
        // name.
        std::ofstream(target) << "an older file";
        auto saved = output::save_as(noise_image(16, 16), false, target, 1.0);
        ASSERT_TRUE(saved) << output::display_text(saved.error());
        EXPECT_EQ(kind_of(target), c.kind);
    }
    // Written under exactly those names, and nothing beside them.
    EXPECT_EQ(names().size(), std::size(cases));
}

TEST_F(OutputTest, SaveAsRefusesWhatItCannotWrite) {
    const struct {
        const char* label;
        fs::path path;
        // For the relative path only the prefix is checked here; the full text is compared in the
        // test of a path that is not UTF-8.
        std::string text_part;
    } cases[] = {
        {"relative path", "Bilder/Bild.png", "Speichern fehlgeschlagen: "},
        {"missing folder", m_dir / "missing" / "Bild.png",
         "Speichern fehlgeschlagen: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto saved = output::save_as(flat_image(4, 4), false, c.path, 1.0);
        ASSERT_FALSE(saved);
        EXPECT_TRUE(std::holds_alternative<output::OutputError::Io>(saved.error().value));
        EXPECT_NE(output::display_text(saved.error()).find(c.text_part), std::string::npos)
            << output::display_text(saved.error());
    }
    // The refusal must not have created the folder on the way.
    EXPECT_FALSE(fs::exists(m_dir / "missing"));
}

TEST_F(OutputTest, FailedSaveRemovesItsFile) {
    // A file-size limit makes the write itself fail part of the way through.
    std::signal(SIGXFSZ, SIG_IGN);
    // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write returns EFBIG instead, and that is the error expected below.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    // Only the soft limit is lowered. The hard limit stays, so a process without privileges can
    // raise the soft one again.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The noise holds 64 x 64 x 3 = 12288 random colour bytes, which no lossless format can bring
    // under the limit of 1000.
    auto path = output::save(noise_image(64, 64), saving_into(m_dir / "out", settings::SaveFormat::Png), 1.0);
    // Restored before the result is checked, because a failing ASSERT leaves the test and the
    // limit would stay for the tests after it.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    ASSERT_FALSE(path);
    EXPECT_EQ(output::display_text(path.error()), "Speichern fehlgeschlagen: File too large");
    // Neither a partial file nor an empty one under the final name may remain.
    EXPECT_TRUE(names().empty());
}

// The display text of an image error leaves out its kind, which only the debug text names. For an
// I/O error both carry the system's own message.
TEST(OutputError, Texts) {
    output::OutputError image{output::OutputError::Image{imaging::ImageError::Encoding}};
    EXPECT_EQ(output::display_text(image), "Bild konnte nicht kodiert werden");
    EXPECT_EQ(output::debug_text(image), "Image(Encoding)");
    output::OutputError io{output::OutputError::Io{files::io_error_from_errno(ENOSPC)}};
    EXPECT_EQ(output::display_text(io), "Speichern fehlgeschlagen: No space left on device");
    EXPECT_EQ(output::debug_text(io), "Io(No space left on device)");
}

TEST_F(OutputTest, FailingNotificationIsOnlyLogged) {
    // Without the notification service set up every send fails.
    output::notify("Gespeichert", "/tmp/x.png");
    auto lines = log_lines();
    // The count is absolute, so the test needs a log that holds nothing from earlier tests.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[pixmora_lib::output][WARN] Benachrichtigung fehlgeschlagen: "),
              std::string::npos)
        << lines[0];
}

// An error text travels as a JSON string: a path that is not UTF-8 is left out of it, with a warning.
TEST_F(OutputTest, ARefusedPathThatIsNotUtf8IsLeftOutOfTheText) {
    // The path is relative, so it is refused before anything is written, and its byte e4 is not
    // valid UTF-8 because no continuation byte follows.
    auto refused = output::save_as(flat_image(4, 4), false, "Bilder \xe4/x.png", 1.0);
    ASSERT_FALSE(refused);
    // The whole text is compared, so a path appended to the reason would fail here.
    EXPECT_EQ(output::display_text(refused.error()), "Speichern fehlgeschlagen: Der Pfad ist nicht absolut");
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[pixmora_lib::files][WARN] Ein Pfad ist kein gültiges UTF-8"), std::string::npos)
        << lines[0];
}

} // namespace
