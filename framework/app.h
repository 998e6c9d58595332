#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "framework/log.h"
#include "framework/workers.h"

// A desktop application whose windows are web views loading pages from an embedded asset table,
// with a command bridge and events between the pages and native code. Handles are cheap to copy and
// may be used from any thread; the work is carried out on the main thread.
namespace framework {

template <class T>
using Result = std::expected<T, std::string>;

class App;
class Window;

// One embedded file: its bytes as one complete brotli stream.
struct Asset {
    std::string_view path; // "/index.html"
    const std::uint8_t* data;
    std::size_t size;
    std::size_t original_size;
};

struct PageHashes {
    std::string_view path;
    std::span<const std::string_view> hashes;
};

struct AssetTable {
    std::span<const Asset> files;
    // Script sources ("'sha256-…'") added to the policy of every served page.
    std::span<const std::string_view> global_hashes;
    std::span<const PageHashes> page_hashes;
};

// Which windows may use the framework's own "plugin:" commands, and which of them.
struct Capability {
    std::vector<std::string> windows;  // label patterns, "*" matching any run of characters
    std::vector<std::string> commands; // "event|listen", "window|set_size", …
};

struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba; // straight alpha, top row first
};

struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;           // reverse DNS; names the single-instance id and the app folders
    std::string scheme;               // the custom URI scheme the pages are served under
    std::string content_security_policy;
    Capability capability;
    Icon default_icon;
    AssetTable assets;
    // How long an opaque page may take to finish loading before it is loaded again; each further
    // try waits twice as long.
    std::chrono::seconds page_arrival_wait{15};
    // How long a restart waits for the new instance to take the application id over.
    std::chrono::seconds restart_wait{10};
};

// "<scheme>://localhost/ipc/": where the pages send their command requests.
[[nodiscard]] std::string ipc_endpoint(std::string_view scheme);
[[nodiscard]] bool label_matches(std::string_view pattern, std::string_view label);

// Items that carry out a desktop action of their own instead of raising a menu event.
enum class MenuRole { Own, About, Hide, Quit, CloseWindow, Cut, Copy, Paste, SelectAll, FullScreen, Minimize };

struct MenuItem {
    std::string id;
    std::string text;
    std::string accelerator; // shown as a hint only, never bound
    bool separator = false;
    bool enabled = true;
    MenuRole role = MenuRole::Own;
    std::vector<MenuItem> children;
};

struct Menu {
    std::vector<MenuItem> items;
};

// The application's own "Dock" role. Regular: its windows are listed in the taskbar and the pager;
// Accessory and Prohibited: none of them is. A window built with skip_taskbar is never listed.
enum class ActivationPolicy { Regular, Accessory, Prohibited };

struct RunEvent {
    enum class Kind { Ready, ExitRequested, Open, Reopen };
    Kind kind = Kind::Ready;
    std::optional<int> exit_code; // ExitRequested
    std::vector<std::string> urls; // Open
    bool exit_prevented = false;
    void prevent_exit() { exit_prevented = true; }
};

struct WindowEvent {
    // WebProcessTerminated: the page's web process ended (crash, kill); the view loads its page
    // again when it is next shown.
    enum class Kind { CloseRequested, Destroyed, Focused, WebProcessTerminated };
    Kind kind = Kind::CloseRequested;
    bool focused = false;
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

struct WindowOptions {
    std::string label;
    std::string title;
    std::string path = "index.html"; // a page of the asset table
    std::optional<double> x, y;      // points, top-left of the window
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height;
    bool visible = true;
    bool focused = true;
    bool resizable = true;
    bool minimizable = true; // the window manager offers to minimize it
    bool maximizable = true; // the window manager offers to maximize it
    bool decorations = true;
    bool transparent = false;    // RGBA visual, transparent page background
    // Points: the radius of the page's rounded corners. Where no compositing manager runs, a
    // transparent window shows black there; its shape then leaves the corners out.
    double corner_radius = 0;
    bool always_on_top = false;
    bool all_workspaces = false;
    bool skip_taskbar = false;
    bool override_redirect = false; // no window manager involvement: overlays
    // Its page is let go once the window has stayed hidden for the application's quiet while, and
    // loaded again when the window is next shown (App::release_hidden_pages_after).
    bool release_when_hidden = false;
};

struct Size {
    double width = 0;
    double height = 0;
};
struct Position {
    double x = 0;
    double y = 0;
};

class Window {
public:
    [[nodiscard]] const std::string& label() const;
    [[nodiscard]] App app() const;
    // The same window, not only the same label: a label is free again once its window is gone.
    [[nodiscard]] bool same_as(const Window& other) const { return impl_ == other.impl_; }

    // Queued from other threads; immediate on the main thread.
    Result<void> show() const;
    Result<void> hide() const;
    Result<void> set_focus() const;
    Result<void> unminimize() const;
    Result<void> set_size(double width, double height) const;
    Result<void> set_position(double x, double y) const;
    Result<void> set_always_on_top(bool on) const;
    Result<void> set_ignore_cursor_events(bool ignore) const;
    // Always queued, also on the main thread.
    Result<void> destroy() const;

    // These wait for the main thread.
    [[nodiscard]] Result<bool> is_visible() const;
    [[nodiscard]] Result<bool> is_focused() const;
    [[nodiscard]] Result<Position> outer_position() const;
    [[nodiscard]] Result<Size> outer_size() const;
    [[nodiscard]] Result<Size> inner_size() const;
    [[nodiscard]] Result<double> scale_factor() const;
    [[nodiscard]] Result<std::uint32_t> x11_window_id() const;

    // Sends an event to this window's page only (not to the others).
    void emit(std::string_view event, std::string payload_json) const;
    // Runs script in the page and calls back on the main thread with the JSON text of its result
    // or an error text. Promises are awaited.
    void evaluate_script(std::string script, std::function<void(Result<std::string>)> done) const;

    struct Impl;
    explicit Window(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

// One command call from a page. Copies share the call; the first reply wins, and a call dropped
// without a reply answers with an error, so a page never waits forever.
class Invocation {
public:
    [[nodiscard]] const std::string& name() const;
    [[nodiscard]] const std::string& window_label() const;
    [[nodiscard]] Window window() const;
    [[nodiscard]] App app() const;
    // True for an application/octet-stream body.
    [[nodiscard]] bool is_raw() const;
    // The JSON argument text ("{}" when the body was empty); empty for raw calls.
    [[nodiscard]] const std::string& json() const;
    [[nodiscard]] const std::vector<std::uint8_t>& body() const;
    // Request header by case-insensitive name.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;

    // Each may be called from any thread.
    void reply_json(std::string json_text) const;
    void reply_bytes(std::vector<std::uint8_t> bytes) const;
    // Bytes that others share and nobody changes: the reply holds its share until it is sent, so
    // they are never copied.
    void reply_bytes(std::shared_ptr<const std::vector<std::uint8_t>> bytes) const;
    void reply_error(std::string text, int status = 400) const;

    struct Impl;
    explicit Invocation(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    [[nodiscard]] virtual std::string name() const = 0;
    // Called on the main thread during the build, in the order the plugins were added.
    virtual Result<void> init(App& app) = 0;
    // Called on the main thread once the loop has ended and before the process exits, in the
    // reverse order; it may wait for what is under way, for a bounded time.
    virtual void shutdown() {}
};

// Writes records at min_level and above to standard output and to
// $XDG_STATE_HOME/<identifier>/<product name>.log.
[[nodiscard]] std::unique_ptr<Plugin> log_plugin(log::Level min_level);
// Native file dialogs for the pages ("plugin:dialog|save") and native code.
[[nodiscard]] std::unique_ptr<Plugin> dialog_plugin();
// Desktop notifications (framework/notify.h), registered under the product name.
[[nodiscard]] std::unique_ptr<Plugin> notification_plugin();

// The program's file, read from /proc/self/exe when the process started: a package upgrade that
// replaces the file later leaves that link reading "<path> (deleted)", while the path itself names
// the new program. Empty when it could not be read.
[[nodiscard]] const std::string& program_path();

using MenuBuilder = std::function<Result<Menu>(App&)>;
using MenuHandler = std::function<void(App&, const std::string&)>;
using SetupHook = std::function<Result<void>(App&)>;
using WindowHandler = std::function<void(Window&, WindowEvent&)>;
using CommandHandler = std::function<bool(Invocation&)>;
using RunHandler = std::function<void(App&, RunEvent&)>;

class App {
public:
    [[nodiscard]] const Context& context() const;
    [[nodiscard]] std::optional<Window> get_window(std::string_view label) const;
    [[nodiscard]] std::vector<std::string> window_labels() const;
    // Waits for the main thread when called elsewhere.
    Result<Window> build_window(WindowOptions options) const;

    // Sends an event to every page; target names the window it is addressed to (empty: none).
    void emit(std::string_view target, std::string_view event, std::string payload_json) const;

    template <class T>
    [[nodiscard]] std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(find_state(typeid(T)));
    }
    // One instance per type; a second registration of a type is refused (returns false).
    template <class T>
    bool manage(std::shared_ptr<T> value) const {
        return add_state(typeid(T), std::move(value));
    }

    // Asks the loop to end the process with this status; the run handler sees the request first.
    void exit(int code) const;
    // Starts a new instance, which takes the application id over from this one in one step; this
    // one ends once it has. `done` is called on the main thread first: with success just before
    // this instance ends, or with the error when the new instance did not start (this one runs on).
    void restart(std::function<void(Result<void>)> done) const;
    // The same, waiting for the outcome; refused on the main thread, which never waits.
    Result<void> restart() const;

    // Queued from other threads; immediate on the main thread.
    void set_activation_policy(ActivationPolicy policy) const;
    [[nodiscard]] ActivationPolicy activation_policy() const;

    // Hands a menu item's id to the menu listeners, on the main thread.
    void dispatch_menu_event(std::string id) const;
    [[nodiscard]] std::optional<Menu> menu() const;

    // X11 ids of every toplevel window the framework made, including hidden ones and the spare.
    [[nodiscard]] std::vector<std::uint32_t> own_x11_window_ids() const;
    // After a window is built, a hidden view is loaded in the background for the next one
    // (on by default); off, every window starts its view from nothing.
    void keep_spare_view(bool on) const;
    // How long a window built with release_when_hidden stays hidden before its page is let go
    // (five minutes unless set); counted from each hide. Any thread.
    void release_hidden_pages_after(std::chrono::milliseconds quiet) const;
    [[nodiscard]] WorkerPool& workers() const;
    // Hands the allocator's free memory back to the system a couple of seconds after the last call,
    // on a worker. Large jobs on threads of their own leave their arenas full of freed pages that
    // would otherwise stay resident while the program idles. Any thread.
    void release_memory_soon() const;

    [[nodiscard]] std::string config_dir() const; // $XDG_CONFIG_HOME/<identifier>
    [[nodiscard]] std::string log_dir() const;    // $XDG_STATE_HOME/<identifier>

    // Runs the event loop for good; the process ends with the exit status when it stops.
    [[noreturn]] void run(RunHandler handler);

    struct Impl;
    explicit App(std::shared_ptr<Impl> impl);
    [[nodiscard]] const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    [[nodiscard]] std::shared_ptr<void> find_state(std::type_index type) const;
    bool add_state(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<Impl> impl_;
};

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    Builder& menu(MenuBuilder builder);
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        return add_state(typeid(T), std::move(value));
    }
    Builder& on_menu_event(MenuHandler handler);
    Builder& setup(SetupHook hook);
    Builder& on_window_event(WindowHandler handler);
    Builder& invoke_handler(CommandHandler handler);

    // Takes the single-instance name ahead of the context, which build then must carry the same
    // identifier: a second instance hands its files to the first and exits 0 here, before anything
    // else of the start. A restart's new instance takes the name in build, as without this call.
    Result<void> take_instance(std::string identifier, std::string product_name);

    // Opens the display, takes the single-instance name unless take_instance did (a second instance
    // hands its files to the first and exits 0 here), builds the menu and initialises the plugins.
    Result<App> build(Context context);

    struct Impl;

private:
    Builder& add_state(std::type_index type, std::shared_ptr<void> value);
    std::unique_ptr<Impl> impl_;
};

} // namespace framework
