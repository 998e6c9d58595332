/*
 * Grabs key combinations on the X root window and calls their handlers when the keys go down and
 * up. Registering resolves a combination to a keycode and modifier mask, grabs it once per
 * lock-key variant and stores it as a Binding in the app's ShortcutRegistry. An event filter
 * compares incoming key events with those bindings, and a keymap signal renews the grabs where
 * keys or locks have moved. The registry has no mutex, so the public functions carry calls from
 * other threads over to the main thread.
 */
#include "framework/shortcuts.h"
#include "framework/guard.h"

#include "framework/main_thread.h"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace framework {
namespace {

constexpr std::string_view target = "framework::shortcuts";

// keycode and mask record what was grabbed, not what the combination would resolve to now, so that
// ungrab releases the right key after a layout change.
struct Binding {
    std::uint32_t id = 0;
    KeyCombination combination;
    ShortcutHandler handler;
    unsigned keycode = 0; // 0: not grabbed
    unsigned mask = 0;
    // True from the press until its release, which is how a release finds its binding.
    bool pressed = false;
};

// The modifier masks a binding is grabbed with besides its own.
struct LockVariants {
    // Only the first count entries are valid. Three lock keys give at most 2^3 = 8 combinations,
    // and the first is 0, no lock active.
    std::array<unsigned, 8> masks{};
    std::size_t count = 1;
    bool operator==(const LockVariants&) const = default;
};

// Lives as the app's state for the process's lifetime; touched on the main thread only.
struct ShortcutRegistry {
    // Weak because the app holds this registry as its state; a strong reference would keep both
    // alive in a cycle.
    std::weak_ptr<App::Impl> app;
    Display* display = nullptr;
    ::Window root = 0;
    std::vector<Binding> bindings;
    // A number is used up even when the grab then fails, so ids may have gaps.
    std::uint32_t next_id = 1;
    LockVariants locks;
    // All lock bits together; on_x_event strips them from an event's state before comparing.
    unsigned lock_masks = 0;
};

// Finds the modifier bit that the key with this symbol is assigned to. The map holds eight rows of
// max_keypermod keycodes; a NumLock key in row 4 gives 1 << 4 = 16, which is Mod2Mask. The result
// is 0 if no key or no row has it.
unsigned modifier_mask_of(Display* display, KeySym keysym) {
    KeyCode code = XKeysymToKeycode(display, keysym);
    // Unused slots in the map are 0 as well, so code 0 would match them and yield false modifiers.
    if (code == 0)
        return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map)
        return 0;
    unsigned mask = 0;
    for (int mod = 0; mod < 8; ++mod)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[mod * map->max_keypermod + k] == code)
                mask |= 1u << mod;
    XFreeModifiermap(map);
    return mask;
}

// Every combination of CapsLock, NumLock and ScrollLock, so that a shortcut works whatever the
// lock keys' state.
void compute_lock_variants(ShortcutRegistry& registry) {
    std::array<unsigned, 3> locks{LockMask, modifier_mask_of(registry.display, XK_Num_Lock),
                                  modifier_mask_of(registry.display, XK_Scroll_Lock)};
    registry.lock_masks = 0;
    std::vector<unsigned> distinct;
    // Leaves out a lock without a modifier and one that shares its bit with an earlier lock;
    // either would only repeat the same masks.
    for (unsigned l : locks)
        if (l && !(registry.lock_masks & l)) {
            distinct.push_back(l);
            registry.lock_masks |= l;
        }
    registry.locks.count = std::size_t{1} << distinct.size();
    // The bits of i choose which locks are on: with CapsLock 2 and NumLock 16, count is 4 and the
    // masks are 0, 2, 16 and 18.
    for (std::size_t i = 0; i < registry.locks.count; ++i) {
        unsigned m = 0;
        for (std::size_t b = 0; b < distinct.size(); ++b)
            if (i & (std::size_t{1} << b))
                m |= distinct[b];
        registry.locks.masks[i] = m;
    }
}

unsigned x_mask(std::uint8_t modifiers) {
    unsigned mask = 0;
    if (modifiers & ModShift)
        mask |= ShiftMask;
    if (modifiers & ModControl)
        mask |= ControlMask;
    if (modifiers & ModAlt)
        mask |= Mod1Mask;
    if (modifiers & ModSuper)
        mask |= Mod4Mask;
    return mask;
}

bool has_symbol(Display* display, unsigned keycode) {
    int min = 0, max = 0;
    XDisplayKeycodes(display, &min, &max);
    // Checked before the cast below, since KeyCode is a single byte and a larger number would be
    // cut down to some other key.
    if (static_cast<int>(keycode) < min || static_cast<int>(keycode) > max)
        return false;
    return XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0) != NoSymbol;
}

// A key named by its code is the physical key (X keycode = evdev code + 8); a key named by a
// character is wherever the current layout puts that character.
unsigned keycode_for(Display* display, const KeyCombination& combination) {
    std::string sym_name(key_symbol_name(combination));
    KeySym sym = sym_name.empty() ? NoSymbol : XStringToKeysym(sym_name.c_str());
    // Scan code 30 becomes keycode 38; a scan code of 0 or less means there is no physical key to
    // try.
    unsigned physical = key_scan_code(combination) > 0 ? static_cast<unsigned>(key_scan_code(combination) + 8) : 0;
    unsigned by_symbol = sym != NoSymbol ? XKeysymToKeycode(display, sym) : 0;
    // Each choice falls back on the other: a character the layout lacks uses the physical key, and
    // a physical key without a symbol uses the symbol's key. If both fail the result is 0, which
    // grab reports as a missing key.
    if (combination.by_character && by_symbol)
        return by_symbol;
    if (physical && has_symbol(display, physical))
        return physical;
    return by_symbol;
}

// The variants are a parameter because on_keys_changed has to release with the old ones after the
// registry already holds the new. Errors are ignored, as some variants may never have been
// grabbed.
void ungrab(ShortcutRegistry& registry, const Binding& binding, const LockVariants& locks) {
    if (!binding.keycode)
        return;
    GdkDisplay* gdk = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk);
    for (std::size_t i = 0; i < locks.count; ++i)
        XUngrabKey(registry.display, static_cast<int>(binding.keycode), binding.mask | locks.masks[i], registry.root);
    gdk_x11_display_error_trap_pop_ignored(gdk);
}

// Grabs every lock variant; on any refusal none of them stays grabbed.
Result<void> grab(ShortcutRegistry& registry, Binding& binding) {
    unsigned keycode = keycode_for(registry.display, binding.combination);
    if (!keycode)
        return std::unexpected("Die Tastatur hat keine Taste " + binding.combination.code);
    // Stored before the requests go out, because ungrab reads both fields if one of them is
    // refused.
    binding.keycode = keycode;
    binding.mask = x_mask(binding.combination.modifiers);
    GdkDisplay* gdk = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk);
    for (std::size_t i = 0; i < registry.locks.count; ++i)
        XGrabKey(registry.display, static_cast<int>(keycode), binding.mask | registry.locks.masks[i], registry.root,
                 False, GrabModeAsync, GrabModeAsync);
    // X reports errors asynchronously; this pop waits for the server, so a refusal of any variant
    // above shows up here.
    int error = gdk_x11_display_error_trap_pop(gdk);
    if (error == 0)
        return {};
    ungrab(registry, binding, registry.locks);
    // Marks the binding as not grabbed, so later ungrab calls skip it and the next keymap change
    // tries again.
    binding.keycode = 0;
    if (error == BadAccess)
        return std::unexpected(std::string("Eine andere Anwendung verwendet diese Kombination bereits"));
    return std::unexpected("Der X-Server lehnt die Kombination ab (Fehler " + std::to_string(error) + ")");
}

void call_handler(ShortcutRegistry& registry, Binding& binding, ShortcutState state) {
    // Held until the handler returns, so the app cannot go away beneath it.
    auto impl = registry.app.lock();
    if (!impl || !binding.handler)
        return;
    App app(impl);
    // A copy: the handler may unregister every shortcut, its own included.
    ShortcutHandler handler = binding.handler;
    KeyCombination combination = binding.combination;
    ShortcutEvent event{binding.id, state};
    guarded(target, "Kürzel-Aktion", [&] { handler(app, combination, event); });
}

GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) noexcept {
    auto* registry = static_cast<ShortcutRegistry*>(data);
    auto* event = static_cast<XEvent*>(native);
    if ((event->type != KeyPress && event->type != KeyRelease) || event->xkey.window != registry->root)
        return GDK_FILTER_CONTINUE;
    // Keeps the modifier bits, without mouse buttons, and drops the locks: Control with NumLock on
    // arrives as 4 | 16 = 20 and is compared as 4.
    unsigned state = event->xkey.state & (ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask |
                                          Mod4Mask | Mod5Mask) & ~registry->lock_masks;
    for (std::size_t i = 0; i < registry->bindings.size(); ++i) {
        Binding& b = registry->bindings[i];
        if (b.keycode != event->xkey.keycode)
            continue;
        if (event->type == KeyPress && b.mask == state) {
            b.pressed = true;
            call_handler(*registry, b, ShortcutState::Pressed);
            // Returning at once is required: the handler may have changed the bindings, leaving b
            // dangling. For the same reason pressed is set before the call.
            return GDK_FILTER_REMOVE;
        }
        // The modifiers are not compared, because the user may let go of Control before the key
        // itself.
        if (event->type == KeyRelease && b.pressed) {
            b.pressed = false;
            call_handler(*registry, b, ShortcutState::Released);
            return GDK_FILTER_REMOVE;
        }
    }
    return GDK_FILTER_CONTINUE;
}

// A new layout moves keys named by character, and a new modifier map moves NumLock. The server also
// says the keys changed when only the device sending them did (a second keyboard, or synthetic input
// after real input) while nothing moved: a binding that stays where it is keeps its grab, because
// releasing and taking it again leaves a moment in which a press of it reaches the focused window.
void on_keys_changed(GdkKeymap*, gpointer data) noexcept {
    auto* registry = static_cast<ShortcutRegistry*>(data);
    LockVariants old_locks = registry->locks;
    compute_lock_variants(*registry);
    for (Binding& b : registry->bindings) {
        // The grab is kept only if the lock variants are unchanged and the binding still resolves
        // to the keycode it holds. One with keycode 0 always gets a new attempt.
        if (registry->locks == old_locks && b.keycode && b.keycode == keycode_for(registry->display, b.combination))
            continue;
        ungrab(*registry, b, old_locks);
        b.keycode = 0;
        // A refused binding stays in the list with its handler and id, and only a warning is
        // logged.
        if (auto done = grab(*registry, b); !done)
            log::warn(target, accelerator_label(b.combination) + ": " + done.error());
    }
}

std::shared_ptr<ShortcutRegistry> registry_of(const App& app) { return app.state<ShortcutRegistry>(); }

Result<std::uint32_t> register_here(const App& app, const KeyCombination& combination, ShortcutHandler handler) {
    auto registry = registry_of(app);
    if (!registry)
        return std::unexpected(std::string("Globale Kürzel sind nicht eingerichtet"));
    // Compares resolved keycodes, so two names for one key count as the same. The server would not
    // object, since a client may grab its own combination again.
    for (const Binding& b : registry->bindings)
        if (b.combination.modifiers == combination.modifiers &&
            keycode_for(registry->display, b.combination) == keycode_for(registry->display, combination))
            return std::unexpected(std::string("Diese Kombination ist bereits vergeben"));
    Binding binding;
    binding.id = registry->next_id++;
    binding.combination = combination;
    binding.handler = std::move(handler);
    if (auto done = grab(*registry, binding); !done)
        return std::unexpected(done.error());
    XFlush(registry->display);
    registry->bindings.push_back(std::move(binding));
    return registry->bindings.back().id;
}

Result<void> unregister_here(const App& app) {
    auto registry = registry_of(app);
    if (!registry)
        return std::unexpected(std::string("Globale Kürzel sind nicht eingerichtet"));
    for (const Binding& b : registry->bindings)
        ungrab(*registry, b, registry->locks);
    registry->bindings.clear();
    // Sends the ungrab requests now instead of leaving them in Xlib's buffer.
    XFlush(registry->display);
    return {};
}

class ShortcutPlugin final : public Plugin {
public:
    std::string name() const override { return "global-shortcut"; }
    Result<void> init(App& app) override {
        GdkDisplay* gdk = gdk_display_get_default();
        if (!gdk || !GDK_IS_X11_DISPLAY(gdk))
            return std::unexpected(std::string("Globale Kürzel brauchen eine X11-Anzeige"));
        auto registry = std::make_shared<ShortcutRegistry>();
        registry->app = app.impl();
        registry->display = gdk_x11_display_get_xdisplay(gdk);
        registry->root = DefaultRootWindow(registry->display);
        compute_lock_variants(*registry);
        // Comes before the hooks below: they receive a raw pointer, which stays valid because the
        // app keeps the registry, and a refused registry must not be hooked up.
        if (!app.manage(registry))
            return std::unexpected(std::string("Globale Kürzel sind bereits eingerichtet"));
        // A null window lets the filter see every event GDK receives, including those for the root
        // window.
        gdk_window_add_filter(nullptr, on_x_event, registry.get());
        g_signal_connect(gdk_keymap_get_for_display(gdk), "keys-changed", G_CALLBACK(on_keys_changed), registry.get());
        return {};
    }
};

} // namespace

std::unique_ptr<Plugin> global_shortcut_plugin() { return std::make_unique<ShortcutPlugin>(); }

Result<std::uint32_t> register_shortcut(const App& app, const KeyCombination& combination, ShortcutHandler handler) {
    if (on_main_thread())
        return register_here(app, combination, std::move(handler));
    // The answer has two layers: the outer one says whether the main thread replied, the inner one
    // is the result of the registration.
    auto answer = call_on_main([app, combination, handler = std::move(handler)]() mutable {
        return register_here(app, combination, std::move(handler));
    });
    if (!answer)
        return std::unexpected(std::string("Der Hauptthread hat nicht geantwortet"));
    return std::move(*answer);
}

Result<void> unregister_all_shortcuts(const App& app) {
    if (on_main_thread())
        return unregister_here(app);
    auto answer = call_on_main([app] { return unregister_here(app); });
    if (!answer)
        return std::unexpected(std::string("Der Hauptthread hat nicht geantwortet"));
    return *answer;
}

} // namespace framework
