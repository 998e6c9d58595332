#include "clipboard/gtk.h"
#include "framework/main_thread.h"
#include "imaging/codec.h"

#include "../support/eventually.h"
#include "../support/main_loop_tick.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include "../support/clipboard_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Output {
    int status = -1;
    Bytes bytes;
};

Output run(const std::string& command) {
    Output out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.bytes.insert(out.bytes.end(), buffer, buffer + n);
    out.status = pclose(pipe);
    return out;
}

// What another program gets when it pastes the type.
Bytes paste(const std::string& target) {
    Output out = run("xclip -selection clipboard -o -t '" + target + "'");
    EXPECT_EQ(out.status, 0) << target;
    return out.bytes;
}

std::vector<std::string> offered_types() {
    Bytes raw = paste("TARGETS");
    std::vector<std::string> types;
    std::string text(raw.begin(), raw.end());
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            types.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // GTK answers these for every owner; they say nothing about the content.
    std::erase_if(types, [](const std::string& t) {
        return t == "TARGETS" || t == "TIMESTAMP" || t == "MULTIPLE" || t == "SAVE_TARGETS";
    });
    std::sort(types.begin(), types.end());
    return types;
}

bool offers(const std::string& type) {
    auto types = offered_types();
    return std::find(types.begin(), types.end(), type) != types.end();
}

// The TIFF copy is offered once it is made, a moment after the copy.
void wait_for_tiff() { ASSERT_TRUE(eventually([] { return offers("image/tiff"); })) << "no image/tiff offered"; }


Bytes read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The window that owns the clipboard, asked of the X server on a connection of the test's own.
Window clipboard_owner() {
    static Display* display = XOpenDisplay(nullptr);
    return display ? XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False)) : None;
}

// Another program takes the clipboard with the file's bytes under one type, and keeps serving it
// in the background until someone else takes it. Without a type, xclip offers text
// ("UTF8_STRING"), and answers a request for any other type with the same bytes.
void offer_from_other_program(const fs::path& file, std::string type) {
    const std::string option = type.empty() ? "" : "-t '" + type + "' ";
    if (type.empty())
        type = "UTF8_STRING";
    const Window before = clipboard_owner();
    ASSERT_EQ(std::system(("xclip -selection clipboard " + option + "-i '" + file.string() + "'").c_str()), 0);
    // xclip takes the selection after it has forked; wait until it answers. The owner before it may
    // offer the same type, and an xclip that claims late takes the clipboard from whoever holds it
    // then, so it must be a new owner.
    for (int attempt = 0; attempt < 200; ++attempt) {
        Output out = run("xclip -selection clipboard -o -t TARGETS 2>/dev/null");
        if (clipboard_owner() != before && std::string(out.bytes.begin(), out.bytes.end()).find(type) != std::string::npos)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "xclip never offered " << type;
}

imaging::Image gradient(std::uint32_t width, std::uint32_t height) {
    imaging::Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &image.pixels[(std::size_t{y} * width + x) * 4];
            std::uint8_t a = static_cast<std::uint8_t>(128 + (x * 127) / std::max(1u, width - 1));
            p[0] = static_cast<std::uint8_t>((x * a) / std::max(1u, width));
            p[1] = static_cast<std::uint8_t>((y * a) / std::max(1u, height));
            p[2] = a / 2;
            p[3] = a;
        }
    return image;
}

Bytes png_of(const imaging::Image& image) {
    auto png = imaging::codec::encode(image, imaging::codec::Format::Png);
    EXPECT_TRUE(png.has_value());
    return png.value_or(Bytes{});
}

TEST(ClipboardWrite, OffersPngAndItsTiffCopy) {
    ASSERT_TRUE(clipboard::gtk::write_text("vorher"));
    imaging::Image image = gradient(97, 61);
    Bytes png = png_of(image);
    ASSERT_TRUE(clipboard::gtk::write_image(png));

    wait_for_tiff();
    EXPECT_EQ(offered_types(), (std::vector<std::string>{"image/png", "image/tiff"}));
    EXPECT_EQ(paste("image/png"), png);
    Bytes tiff = paste("image/tiff");
    EXPECT_EQ(tiff, imaging::codec::encode_tiff(image).value());
    auto decoded = imaging::codec::decode(tiff);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ((*decoded)->pixels, image.pixels);
}

// Copies in quick succession, each with its decoded image: the TIFF copies of the replaced ones are
// not waited for, and the last copy offers its own.
TEST(ClipboardWrite, QuickCopiesEachOfferTheirOwnTiff) {
    imaging::Image last;
    Bytes last_png;
    for (std::uint32_t i = 0; i < 8; ++i) {
        last = gradient(900 + i, 700);
        last_png = png_of(last);
        ASSERT_TRUE(clipboard::gtk::write_image(last_png, std::make_shared<const imaging::Image>(last)));
    }
    wait_for_tiff();
    EXPECT_EQ(offered_types(), (std::vector<std::string>{"image/png", "image/tiff"}));
    EXPECT_EQ(paste("image/png"), last_png);
    auto decoded = imaging::codec::decode(paste("image/tiff"));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ((*decoded)->width, last.width);
    EXPECT_EQ((*decoded)->pixels, last.pixels);
}

// A reader asks for the TIFF copy right after the copy, while it is still being made: the main loop
// goes on (the type is offered only once the copy is there), and the copy arrives once made, beside
// the same PNG bytes.
TEST(ClipboardWrite, AReaderOfTheTiffCopyNeverStallsTheMainLoop) {
    // A screen of 4K whose encoding takes far longer than a frame, and whose TIFF copy is small.
    imaging::Image image{3840, 2160, std::vector<std::uint8_t>(std::size_t{3840} * 2160 * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        const std::size_t row = i / 4 / image.width;
        image.pixels[i] = static_cast<std::uint8_t>(row / 40 * 4);
        image.pixels[i + 1] = 200;
        image.pixels[i + 2] = 120;
        image.pixels[i + 3] = 255;
    }
    const Bytes png = png_of(image);
    const Bytes tiff = imaging::codec::encode_tiff(image).value();
    ASSERT_TRUE(clipboard::gtk::write_text("vorher"));

    MainLoopTick tick;
    ASSERT_TRUE(clipboard::gtk::write_image(png, std::make_shared<const imaging::Image>(image)));
    Output pasted;
    EXPECT_TRUE(eventually([&] {
        pasted = run("xclip -selection clipboard -o -t image/tiff 2>/dev/null");
        return pasted.status == 0;
    })) << "the TIFF copy never arrived";
    auto gaps = tick.gaps();
    std::printf("[ figure ] a reader of the TIFF copy while it is made: main loop's largest gap %.1f ms\n", gaps.largest_ms);

    EXPECT_TRUE(pasted.bytes == tiff) << pasted.bytes.size() << " bytes instead of " << tiff.size();
    EXPECT_LE(gaps.waited_ms, stall_limit_ms) << "the main loop waited for " << gaps.waited_ms << " ms";
    EXPECT_TRUE(paste("image/png") == png);
    EXPECT_EQ(offered_types(), (std::vector<std::string>{"image/png", "image/tiff"}));
}

TEST(ClipboardWrite, OffersUnreadableBytesAsPngOnly) {
    const Bytes junk = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};
    ASSERT_TRUE(clipboard::gtk::write_image(junk));
    EXPECT_EQ(offered_types(), (std::vector<std::string>{"image/png"}));
    EXPECT_EQ(paste("image/png"), junk);
}

TEST(ClipboardWrite, TextArrivesExactlyAndReplacesAnImage) {
    for (std::string text : {std::string(""), std::string("Grüße „Straße“\nzweite Zeile\t€ 😀"),
                             std::string("  blanks kept  \n")}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(clipboard::gtk::write_image(png_of(gradient(8, 8))));
        ASSERT_TRUE(clipboard::gtk::write_text(text));
        Bytes pasted = paste("UTF8_STRING");
        EXPECT_EQ(std::string(pasted.begin(), pasted.end()), text);
        auto types = offered_types();
        EXPECT_EQ(std::count(types.begin(), types.end(), "image/png"), 0);
        EXPECT_EQ(std::count(types.begin(), types.end(), "image/tiff"), 0);
        EXPECT_EQ(std::count(types.begin(), types.end(), "text/plain;charset=utf-8"), 1);
    }
}

TEST(ClipboardWrite, RefusesTextThatIsNotUtf8) {
    ASSERT_TRUE(clipboard::gtk::write_text("bleibt"));
    EXPECT_FALSE(clipboard::gtk::write_text("\xC3("));
    Bytes pasted = paste("UTF8_STRING");
    EXPECT_EQ(std::string(pasted.begin(), pasted.end()), "bleibt");
}

// Started on the main thread as a command handler would; the answer comes back there later.
clipboard::gtk::ImageRead read_from_main_thread() {
    std::promise<clipboard::gtk::ImageRead> answer;
    framework::post_to_main([&] {
        clipboard::gtk::read_image_async([&](clipboard::gtk::ImageRead r) { answer.set_value(std::move(r)); });
    });
    return answer.get_future().get();
}

TEST(ClipboardRead, TakesImagesFromOtherPrograms) {
    TempDir dir("pixmora-clipboard");
    imaging::Image small = gradient(40, 30);
    Bytes small_png = png_of(small);
    std::ofstream(dir.path / "small.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(small_png.data()), std::streamsize(small_png.size()));
    // Noise does not compress: well past 4 MB, so the X server hands it over in chunks.
    ASSERT_EQ(std::system(("convert -size 1400x1100 xc: +noise Random -depth 8 '" + (dir.path / "big.png").string() +
                           "'")
                              .c_str()),
              0);
    Bytes small_tiff = imaging::codec::encode_tiff(small).value();
    std::ofstream(dir.path / "small.tiff", std::ios::binary)
        .write(reinterpret_cast<const char*>(small_tiff.data()), std::streamsize(small_tiff.size()));
    ASSERT_GT(fs::file_size(dir.path / "big.png"), 4u << 20);

    std::ofstream(dir.path / "text.txt") << "hi\n";
    // Text that starts like neither type's files.
    std::ofstream(dir.path / "fake.png") << "kein Bild, nur Text\n";

    struct Case {
        const char* name;
        // Null: the clipboard holds text only, written by us.
        const char* file;
        // Empty: xclip's text, which it serves for any type asked for.
        const char* type;
        bool from_main_thread;
        bool image_expected;
    };
    for (Case c : {Case{"small PNG", "small.png", "image/png", false, true},
                   Case{"big PNG", "big.png", "image/png", false, true},
                   Case{"big PNG on the main thread", "big.png", "image/png", true, true},
                   Case{"TIFF only", "small.tiff", "image/tiff", false, true},
                   Case{"text only", nullptr, nullptr, false, false},
                   Case{"text only on the main thread", nullptr, nullptr, true, false},
                   Case{"text from an owner that answers every type", "text.txt", "", false, false},
                   Case{"the same on the main thread", "text.txt", "", true, false},
                   Case{"text offered as PNG", "fake.png", "image/png", false, false},
                   Case{"text offered as TIFF", "fake.png", "image/tiff", false, false}}) {
        SCOPED_TRACE(c.name);
        if (c.file)
            offer_from_other_program(dir.path / c.file, c.type);
        else
            ASSERT_TRUE(clipboard::gtk::write_text("nur Text"));
        auto read = c.from_main_thread ? read_from_main_thread() : clipboard::gtk::read_image();
        ASSERT_TRUE(read.has_value());
        if (!c.image_expected) {
            EXPECT_FALSE(read->has_value());
            continue;
        }
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ(**read, read_file(dir.path / c.file));
    }
}

TEST(ClipboardRead, PrefersPngOverTiff) {
    Bytes png = png_of(gradient(20, 10));
    ASSERT_TRUE(clipboard::gtk::write_image(png));
    auto read = clipboard::gtk::read_image();
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(**read, png);
}

TEST(Clipboard, WorkersWriteAndReadWhileTheMainLoopRuns) {
    Bytes png = png_of(gradient(30, 20));
    std::vector<std::thread> workers;
    std::atomic<int> failures = 0;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 15; ++i) {
                if (!clipboard::gtk::write_text("Arbeiter " + std::to_string(w)))
                    ++failures;
                if (!clipboard::gtk::write_image(png))
                    ++failures;
                if (!clipboard::gtk::read_image().has_value())
                    ++failures;
            }
        });
    // The main thread takes part too, between the workers' calls.
    ASSERT_TRUE(framework::run_on_main_and_wait([] { (void)clipboard::gtk::write_text("Hauptthread"); }));
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(clipboard::gtk::write_text("zuletzt"));
    Bytes pasted = paste("UTF8_STRING");
    EXPECT_EQ(std::string(pasted.begin(), pasted.end()), "zuletzt");
}

TEST(ClipboardRead, GivesUpOnAnOwnerThatNeverAnswers) {
    // A client that takes the clipboard and then never reads its events.
    Display* silent = XOpenDisplay(nullptr);
    ASSERT_NE(silent, nullptr);
    Window window = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
    Atom selection = XInternAtom(silent, "CLIPBOARD", False);
    XSetSelectionOwner(silent, selection, window, CurrentTime);
    XSync(silent, False);
    ASSERT_EQ(XGetSelectionOwner(silent, selection), window);

    auto read = clipboard::gtk::read_image();
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->has_value());

    // Started on the main thread, the read returns at once: nothing else runs inside it (no
    // nested main loop re-entering handlers), and the main loop serves other work meanwhile.
    std::atomic<bool> inside_read = false;
    std::atomic<bool> ran_inside = false;
    std::promise<clipboard::gtk::ImageRead> answer;
    framework::post_to_main([&] {
        framework::post_to_main([&] { ran_inside = inside_read.load(); });
        inside_read = true;
        clipboard::gtk::read_image_async([&](clipboard::gtk::ImageRead r) { answer.set_value(std::move(r)); });
        inside_read = false;
    });
    EXPECT_TRUE(framework::run_on_main_and_wait([] {}, std::chrono::seconds(2)));
    auto late = answer.get_future().get();
    ASSERT_TRUE(late.has_value());
    EXPECT_FALSE(late->has_value());
    EXPECT_FALSE(ran_inside.load());
    // The main loop is still free for the next write.
    EXPECT_TRUE(clipboard::gtk::write_text("wieder da"));
    XCloseDisplay(silent);
    Bytes pasted = paste("UTF8_STRING");
    EXPECT_EQ(std::string(pasted.begin(), pasted.end()), "wieder da");
}

// What the program offers is left with the desktop's clipboard manager as the program ends, and
// the end never waits long for a manager, nor offers what another program copied since.
TEST(ClipboardStore, TheManagerKeepsWhatWasOfferedWhenTheProgramEnds) {
    TempDir dir("pixmora-clipboard-store");
    const fs::path other = dir.path / "other.txt";
    std::ofstream(other) << "von nebenan";
    // Large enough that both the PNG and the TIFF copy cross in INCR chunks.
    const imaging::Image image = gradient(640, 400);
    const Bytes png = png_of(image);
    const std::string text = "Grüße „zurück“";
    enum class Content { Image, Text, OtherProgram };
    enum class Manager { Absent, Answering, Silent };
    struct Case {
        const char* what;
        Content content;
        Manager manager;
        bool kept;
    } cases[] = {
        {"an image and its TIFF copy", Content::Image, Manager::Answering, true},
        {"a text", Content::Text, Manager::Answering, true},
        {"what another program copied since", Content::OtherProgram, Manager::Answering, false},
        {"a manager that never answers", Content::Image, Manager::Silent, false},
        {"no manager", Content::Image, Manager::Absent, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<ClipboardManager> manager;
        if (c.manager != Manager::Absent) {
            manager.emplace(c.manager == Manager::Silent ? ClipboardManager::Kind::Silent
                                                         : ClipboardManager::Kind::Answering);
            ASSERT_TRUE(manager->ok());
        }
        if (c.content == Content::Text) {
            ASSERT_TRUE(clipboard::gtk::write_text(text));
        } else {
            ASSERT_TRUE(clipboard::gtk::write_image(png));
            wait_for_tiff();
        }
        if (c.content == Content::OtherProgram)
            offer_from_other_program(other, "");

        // What is kept is checked with time to spare, so that a loaded machine cannot make a slow
        // transfer look like a lost one; a manager that never answers meets the program's own limit.
        auto store = c.kept ? clipboard::gtk::store_plugin(std::chrono::seconds(30)) : clipboard::gtk::store_plugin();
        ASSERT_TRUE(framework::run_on_main_and_wait([&] { store->shutdown(); }, std::chrono::seconds(30)));

        if (c.kept) {
            EXPECT_EQ(clipboard_owner(), manager->window());
            std::vector<std::string> saved = manager->saved_targets();
            if (c.content == Content::Image) {
                EXPECT_EQ(saved, (std::vector<std::string>{"image/png", "image/tiff"}));
                EXPECT_EQ(paste("image/png"), png);
                auto decoded = imaging::codec::decode(paste("image/tiff"));
                ASSERT_TRUE(decoded.has_value());
                EXPECT_EQ((*decoded)->pixels, image.pixels);
            } else {
                EXPECT_NE(std::find(saved.begin(), saved.end(), "UTF8_STRING"), saved.end());
                Bytes pasted = paste("UTF8_STRING");
                EXPECT_EQ(std::string(pasted.begin(), pasted.end()), text);
            }
        } else {
            if (manager) {
                EXPECT_TRUE(manager->saved_targets().empty());
            }
            EXPECT_NE(clipboard_owner(), manager ? manager->window() : None);
            if (c.content == Content::OtherProgram) {
                Bytes pasted = paste("UTF8_STRING");
                EXPECT_EQ(std::string(pasted.begin(), pasted.end()), "von nebenan");
            } else {
                EXPECT_EQ(paste("image/png"), png);
            }
        }
    }
}

} // namespace

// The tests run on a worker while the main thread runs the GTK main loop, as in the program.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "clipboard_test needs an X display (run it under scripts/xvfb-run.sh)\n");
        return 1;
    }
    framework::mark_main_thread();
    int status = 1;
    std::thread tests([&] {
        status = RUN_ALL_TESTS();
        framework::post_to_main([] { gtk_main_quit(); });
    });
    gtk_main();
    tests.join();
    return status;
}
