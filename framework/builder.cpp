#include "framework/internal.h"

#include "framework/handles.h"
#include "framework/log.h"
#include "framework/main_thread.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdkx.h>

namespace framework {
namespace {

std::vector<std::string> read_cmdline() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Xvfb and other servers without direct rendering get software painting. Asked on a connection of
// its own, before GTK opens the display.
bool has_direct_rendering() {
    std::unique_ptr<Display, decltype(&XCloseDisplay)> x(XOpenDisplay(nullptr), XCloseDisplay);
    if (!x)
        return true;
    int op = 0, event = 0, error = 0;
    return XQueryExtension(x.get(), "DRI3", &op, &event, &error) ||
           XQueryExtension(x.get(), "DRI2", &op, &event, &error);
}

// WebKit composites its pages through EGL without a window of its own: where a GLES context can
// be made current without a surface (Mesa's software rasteriser will do), the composited path
// starts. Asked before GTK opens the display, on an EGL display of its own.
//
// The display stays initialised for the life of the process. Terminating it unloads the GL driver,
// and what the driver set up once for the process (behind a pthread_once) then hangs from static
// storage that is no longer mapped: a leak checker reports it as the program's, with a stack
// through a module that is gone, so no suppression by library name can match it. The driver is
// loaded for the composited pages anyway.
bool can_composite() {
    auto get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!get_platform_display)
        return false;
    EGLDisplay display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
        return false;
    const EGLint config_wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE, 0, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    if (!eglBindAPI(EGL_OPENGL_ES_API) || !eglChooseConfig(display, config_wanted, &config, 1, &configs) ||
        configs < 1)
        return false;
    const EGLint context_wanted[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_wanted);
    if (context == EGL_NO_CONTEXT)
        return false;
    bool current = eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, context);
    eglReleaseThread();
    return current;
}

void set_default_icon(const Icon& icon) {
    if (icon.rgba.empty())
        return;
    GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                           icon.height, icon.width * 4));
    if (pixbuf)
        gtk_window_set_default_icon(pixbuf.get());
}

// A restart's new instance learns from its environment which id it is to take over. Read once,
// and not handed on to the processes this one starts.
std::optional<std::string> take_replace_request() {
    const char* value = std::getenv(replace_instance_variable);
    if (!value)
        return std::nullopt;
    std::string identifier = value;
    g_unsetenv(replace_instance_variable);
    return identifier;
}

} // namespace

struct Builder::Impl {
    MenuBuilder menu;
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    std::vector<MenuHandler> menu_handlers;
    SetupHook setup;
    std::vector<WindowHandler> window_handlers;
    CommandHandler command_handler;
    // The instance whose name take_instance took, built on by build.
    std::shared_ptr<App::Impl> taken;
    std::optional<std::string> replace_request = take_replace_request();
    // A restart's new instance takes the id over only once it has its display, so one that cannot
    // start leaves the old instance running.
    [[nodiscard]] bool replacing(const std::string& identifier) const { return replace_request == identifier; }
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::menu(MenuBuilder builder) {
    impl_->menu = std::move(builder);
    return *this;
}
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    impl_->plugins.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::add_state(std::type_index type, std::shared_ptr<void> value) {
    impl_->states.emplace_back(type, std::move(value));
    return *this;
}
Builder& Builder::on_menu_event(MenuHandler handler) {
    impl_->menu_handlers.push_back(std::move(handler));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    impl_->setup = std::move(hook);
    return *this;
}
Builder& Builder::on_window_event(WindowHandler handler) {
    impl_->window_handlers.push_back(std::move(handler));
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    impl_->command_handler = std::move(handler);
    return *this;
}

namespace {

// A second instance hands over its files and ends inside, before the display and GL are asked
// about: they cost most of a launch that only hands over, and the running instance shows nothing
// of the request until then.
Result<void> take_name(const std::shared_ptr<App::Impl>& app) {
    if (auto registered = register_single_instance(*app); !registered)
        return std::unexpected(registered.error());
    // From here the instance holds its name: a SIGTERM during the rest of the start ends it as one
    // after the start would, not by the default action.
    watch_quit_signals(app);
    return {};
}

} // namespace

Result<void> Builder::take_instance(std::string identifier, std::string product_name) {
    if (impl_->taken || impl_->replacing(identifier))
        return {};
    auto app = std::make_shared<App::Impl>();
    app->context.identifier = std::move(identifier);
    app->context.product_name = std::move(product_name);
    app->argv = read_cmdline();
    if (auto taken = take_name(app); !taken)
        return taken;
    impl_->taken = std::move(app);
    return {};
}

Result<App> Builder::build(Context context) {
    gdk_set_allowed_backends("x11");
    if (impl_->taken && impl_->taken->context.identifier != context.identifier)
        return std::unexpected("Anwendungs-ID " + context.identifier + " ist nicht die schon registrierte " +
                               impl_->taken->context.identifier);
    const bool taken = impl_->taken != nullptr;
    auto app = taken ? std::move(impl_->taken) : std::make_shared<App::Impl>();
    app->context = std::move(context);
    if (!taken)
        app->argv = read_cmdline();
    const bool replace = impl_->replacing(app->context.identifier);
    app->replacing = replace;
    if (!taken && !replace)
        if (auto registered = take_name(app); !registered)
            return std::unexpected(registered.error());
    const bool software_rendering = !has_direct_rendering();
    // Without direct rendering the composited path runs on the software rasteriser. The transparent
    // pages use it (a transparent page over a native backdrop cannot be painted otherwise), and
    // there it beats WebKit's own painting by far (that fills a fresh shared-memory buffer for
    // every update); the opaque pages paint without it, as compositing them all in software would
    // cost the processors more than it saves. Only where even that cannot start does every page
    // paint without compositing, and then GDK's GL, which nothing would paint with, stays off.
    const bool composited = !software_rendering || can_composite();
    const bool gl_off = !composited && !g_getenv("GDK_GL");
    if (gl_off)
        g_setenv("GDK_GL", "disable", TRUE);
    bool opened = gtk_init_check(nullptr, nullptr);
    // GDK has read it; the web process and a restarted instance decide for themselves.
    if (gl_off)
        g_unsetenv("GDK_GL");
    if (!opened) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(std::string("cannot open the X display") +
                               (display && *display ? std::string(" ") + display : std::string(" (DISPLAY is not set)")));
    }
    mark_main_thread();
    // Other clients' windows (a tray, a panel, a window being captured) can go between any two
    // requests about them, in GTK's code as in ours, and GDK ends the program for an X error that
    // no trap covers. One trap that stays open for the program's life keeps such an error from
    // ending it; a trap opened inside it still gets its own errors.
    gdk_x11_display_error_trap_push(gdk_display_get_default());

    app->workers = std::make_unique<WorkerPool>(std::max(2u, std::min(4u, std::thread::hardware_concurrency())));
    for (auto& [type, value] : impl_->states)
        if (!app->states.emplace(type, std::move(value)).second)
            return std::unexpected(std::string("state registered twice: ") + type.name());
    app->menu_handlers = std::move(impl_->menu_handlers);
    app->setup = std::move(impl_->setup);
    app->window_handlers = std::move(impl_->window_handlers);
    app->command_handler = std::move(impl_->command_handler);

    if (replace)
        if (auto registered = take_name(app); !registered)
            return std::unexpected(registered.error());

    app->composited = composited;
    app->software_rendering = software_rendering;
    set_default_icon(app->context.default_icon);

    App handle(app);
    if (impl_->menu) {
        auto menu = impl_->menu(handle);
        if (!menu)
            return std::unexpected(menu.error());
        app->menu = std::move(*menu);
    }
    app->plugins = std::move(impl_->plugins);
    for (auto& plugin : app->plugins) {
        auto done = plugin->init(handle);
        if (!done)
            return std::unexpected(plugin->name() + ": " + done.error());
    }
    if (!composited)
        log::warn("framework", "No GL context can be made here: the overlay paints its frozen image in its page");
    // The web context is made at start, not with the first window, so that the first window opens at
    // once; after the plugins, so that a start that fails leaves only its own record.
    register_scheme(*app);
    return handle;
}

} // namespace framework
