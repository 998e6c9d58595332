// Writes small files of every decoded format into the folder given, as the fuzzer's seed corpus.

#include "fixtures.h"
#include "imaging/decoders.h"

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <cstdio>
#include <string>

// Builds one in-memory picture file per format variant and writes each under its own name into the
// folder given as the single argument. A pair list collects name and bytes first and the last loop
// touches the disk, so a wrong argument count ends with 2 before any work. The PNG, JPEG and TIFF
// encoders of the program supply some seeds, and the fixtures supply the variants such as
// interlaced, palette, tiled and animated files.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: imaging_fuzz_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    // The fixed seed repeats the same number sequence on each run. The draws are shared in order
    // by alpha, opaque, rgb, cmyk and the grey-alpha samples, so a new draw in between changes the
    // content of every later one.
    std::mt19937 random(17);
    const imaging::Image alpha = fixtures::random_image(9, 7, false, random);
    const imaging::Image opaque = fixtures::random_image(8, 8, true, random);
    fixtures::Bytes rgb(8 * 8 * 3);
    for (auto& b : rgb) {
        b = static_cast<std::uint8_t>(random());
    }
    fixtures::Bytes cmyk(8 * 8 * 4);
    for (auto& b : cmyk) {
        b = static_cast<std::uint8_t>(random());
    }
    std::vector<std::pair<std::string, fixtures::Bytes>> seeds;
    fixtures::Bytes png, jpeg, tiff;
    if (imaging::detail::encode_png(alpha, png)) {
        seeds.emplace_back("rgba.png", png);
    }
    // The buffer png is reused here; the list already holds its own copy of the first file,
    // because emplace_back is given an lvalue.
    if (imaging::detail::encode_png(opaque, png)) {
        seeds.emplace_back("rgb.png", png);
    }
    if (imaging::detail::encode_jpeg(opaque, 90, jpeg)) {
        seeds.emplace_back("baseline.jpg", jpeg);
    }
    if (imaging::detail::encode_tiff(alpha, tiff)) {
        seeds.emplace_back("associated.tif", tiff);
    }
    seeds.emplace_back("interlaced.png",
                       fixtures::png_file({9, 7, PNG_COLOR_TYPE_RGB_ALPHA, 8, true, alpha.pixels, {}, {}}));
    // Eight indices fill 4 by 2 pixels and twelve bytes give four colours. Only three alpha values
    // follow, so the fourth colour falls back to the PNG default of opaque.
    seeds.emplace_back("palette.png", fixtures::png_file({4, 2, PNG_COLOR_TYPE_PALETTE, 8, false,
                                                          {0, 1, 2, 3, 3, 2, 1, 0},
                                                          {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255},
                                                          {255, 128, 0}}));
    seeds.emplace_back("grey16.png", fixtures::png_file({2, 2, PNG_COLOR_TYPE_GRAY, 16, false,
                                                         {0, 1, 2, 3, 4, 5, 6, 7}, {}, {}}));
    seeds.emplace_back("progressive.jpg", fixtures::jpeg_file(rgb, 8, 8, TJPF_RGB, TJFLAG_PROGRESSIVE));
    seeds.emplace_back("cmyk.jpg", fixtures::jpeg_file(cmyk, 8, 8, TJPF_CMYK, 0));
    seeds.emplace_back("unassociated.tif", fixtures::tiff_file(alpha.pixels, 9, 7, 4, EXTRASAMPLE_UNASSALPHA));
    seeds.emplace_back("rgb.tif", fixtures::tiff_file(rgb, 8, 8, 3, -1));
    {
        fixtures::TiffSpec grey_alpha{5, 3, 2, 16};
        grey_alpha.extra_sample = EXTRASAMPLE_UNASSALPHA;
        for (int i = 0; i < 5 * 3 * 2; ++i) {
            grey_alpha.samples.push_back(static_cast<std::uint16_t>(random()));
        }
        seeds.emplace_back("grey-alpha16.tif", fixtures::tiff_file(grey_alpha));
        fixtures::TiffSpec tiled{20, 18, 3, 8};
        tiled.tile = 16;
        // 20 by 18 pixels with 3 samples need 1080 values. The first 192 come from rgb and the
        // resize fills the other 888 with 77. Neither side is a multiple of 16, so the edge tiles
        // are partly filled.
        tiled.samples.assign(rgb.begin(), rgb.end());
        tiled.samples.resize(20 * 18 * 3, 77);
        seeds.emplace_back("tiled.tif", fixtures::tiff_file(tiled));
    }
    seeds.emplace_back("animated.gif", fixtures::gif_file(6, 5, {{1, 2, 3}, {4, 5, 6}}, false));
    seeds.emplace_back("interlaced.gif", fixtures::gif_file(6, 9, {{1, 2, 3}}, true));
    seeds.emplace_back("animated.webp", fixtures::webp_file({alpha.pixels, opaque.pixels}, 9, 7));
    seeds.emplace_back("lossless.webp", fixtures::webp_file({alpha.pixels}, 9, 7));
    const fixtures::Bytes heic = fixtures::heic_file(fixtures::flat_image(16, 16, 10, 200, 30, 255).pixels, 16, 16);
    if (!heic.empty()) {
        seeds.emplace_back("flat.heic", heic);
    }
    for (const auto& [name, bytes] : seeds) {
        const std::string path = folder + "/" + name;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        // The null test comes first, so fwrite is not reached without a file. A short write counts
        // as a failure, and seeds written before it stay in the folder.
        if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::fclose(file);
    }
    std::printf("%zu seeds in %s\n", seeds.size(), folder.c_str());
    return 0;
}
