// Global shortcuts on a real X server: real key presses from xdotool while another client holds the
// focus, the lock keys, refusals and unregistering.

#include <gtest/gtest.h>

#include "framework/main_thread.h"
#include "framework/shortcuts.h"

#include "desktop.h"
#include "../support/in_program.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <memory>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Set by the test runner before the test thread starts, and used by every test: one program serves
// them all, so what a test registers would carry over to the next.
framework::App* g_app = nullptr;

// One handler call. The thread has to be noted inside the handler, as the test reads the record
// later from a thread of its own.
struct Seen {
    std::uint32_t id;
    framework::ShortcutState state;
    bool on_main;
};

// The handler shares what it records: a test that stops at a failed assertion leaves its shortcuts
// registered until TearDown, and a release arriving in between must not touch a recorder that is gone.
class Recorder {
public:
    framework::ShortcutHandler handler() {
        return [shared = m_shared](framework::App&, const framework::KeyCombination&,
                                   const framework::ShortcutEvent& event) {
            // The handler runs on the program's thread while the test's thread polls the same
            // vector.
            std::lock_guard lock(shared->mutex);
            shared->seen.push_back({event.id, event.state, framework::on_main_thread()});
        };
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(m_shared->mutex);
        return m_shared->seen;
    }
    std::size_t count() { return seen().size(); }

private:
    struct Shared {
        std::mutex mutex;
        std::vector<Seen> seen;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

// Text that does not parse marks the test as failed but does not end it: the caller goes on with
// an empty combination.
framework::KeyCombination combo(const char* text) {
    auto parsed = framework::parse_accelerator(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(framework::KeyCombination{});
}

// A combination of its own, pressed after the keys a test sends: once its release is handled, so is
// every key sent before it, as the program takes its key events in the order the server sent them.
class Fence {
public:
    explicit Fence(framework::App& app)
        : m_bound(framework::register_shortcut(app, combo("CmdOrCtrl+Shift+9"), m_recorder.handler())) {}
    [[nodiscard]] bool bound() const { return m_bound.has_value(); }
    // Waits for two more events than before, the press and its release, so a fence can be used
    // again: a first call waits for 2, a second for 4. The count has to be taken before the keys
    // are sent, or a fast release would already be in it.
    [[nodiscard]] bool passed() {
        const std::size_t before = m_recorder.count();
        return press_keys("ctrl+shift+9") == 0 && eventually([&] { return m_recorder.count() >= before + 2; });
    }

private:
    // Declared before m_bound, whose initialiser takes this recorder's handler: members are built
    // in the order of their declaration.
    Recorder m_recorder;
    framework::Result<std::uint32_t> m_bound;
};

class Shortcuts : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(other.ok());
        other.focus();
    }
    // Also runs after a failed assertion. The fence's combination is used by more than one test
    // and would be refused as taken if it stayed registered.
    void TearDown() override { ASSERT_TRUE(framework::unregister_all_shortcuts(*g_app)); }
    OtherClient other;
};

TEST_F(Shortcuts, PressOnAnotherClientsWindowCallsTheHandlerOnTheMainThread) {
    Recorder recorder;
    auto id = framework::register_shortcut(*g_app, combo("CmdOrCtrl+Shift+1"), recorder.handler());
    ASSERT_TRUE(id) << id.error();
    Fence fence(*g_app);
    ASSERT_TRUE(fence.bound());
    ASSERT_EQ(press_keys("ctrl+shift+1"), 0);
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 2; }));
    // Two events are only the least that came. After the fence a surplus one would have been
    // recorded too, which gives the exact count below its meaning.
    ASSERT_TRUE(fence.passed()) << "the fence's press never arrived";
    auto seen = recorder.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].state, framework::ShortcutState::Pressed);
    EXPECT_EQ(seen[1].state, framework::ShortcutState::Released);
    EXPECT_EQ(seen[0].id, *id);
    EXPECT_TRUE(seen[0].on_main && seen[1].on_main);
    // The grab takes the combination: the focused window never sees it.
    EXPECT_EQ(other.pending_key_events(), 0);
}

TEST_F(Shortcuts, WorksWhateverTheLockKeys) {
    Recorder recorder;
    ASSERT_TRUE(framework::register_shortcut(*g_app, combo("Control+Alt+KeyO"), recorder.handler()));
    // X reports Num Lock and Caps Lock as modifiers, and a key grab matches one exact set of them,
    // so a grab for Control and Alt alone would miss the key while a lock is on.
    for (const char* lock : {"Num_Lock", "Caps_Lock"}) {
        SCOPED_TRACE(lock);
        std::size_t before = recorder.count();
        ASSERT_EQ(press_keys(lock), 0);
        ASSERT_EQ(press_keys("ctrl+alt+o"), 0);
        EXPECT_TRUE(eventually([&] { return recorder.count() >= before + 2; }));
        // The second press turns the lock off again, so the next round and the later tests start
        // without it.
        ASSERT_EQ(press_keys(lock), 0);
    }
}

TEST_F(Shortcuts, OtherModifiersDoNotMatch) {
    Recorder recorder;
    ASSERT_TRUE(framework::register_shortcut(*g_app, combo("CmdOrCtrl+Shift+2"), recorder.handler()));
    Fence fence(*g_app);
    ASSERT_TRUE(fence.bound());
    // One modifier too few, then one too many, then the exact set. The match comes last, so its
    // arrival shows that the two before it have been dealt with.
    ASSERT_EQ(press_keys("ctrl+2"), 0);
    ASSERT_EQ(press_keys("ctrl+shift+alt+2"), 0);
    ASSERT_EQ(press_keys("ctrl+shift+2"), 0);
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 1; }));
    ASSERT_TRUE(fence.passed()) << "the fence's press never arrived";
    EXPECT_EQ(recorder.count(), 2u); // the one matching press and its release
    EXPECT_EQ(other.pending_key_events(), 2); // the others reached the focused window
}

TEST_F(Shortcuts, UnregisterAllReleasesTheGrabs) {
    Recorder recorder;
    ASSERT_TRUE(framework::register_shortcut(*g_app, combo("CmdOrCtrl+Shift+3"), recorder.handler()));
    ASSERT_TRUE(framework::unregister_all_shortcuts(*g_app));
    ASSERT_EQ(press_keys("ctrl+shift+3"), 0);
    // A press goes to one client only: once the focused window has it, no grab took it.
    int reached = 0;
    // The counts of successive polls are added up, so an event reported by an earlier poll still
    // counts in the check for exactly one below.
    EXPECT_TRUE(eventually([&] { return (reached += other.pending_key_events()) >= 1; }));
    EXPECT_EQ(recorder.count(), 0u);
    EXPECT_EQ(reached, 1);
    // Another client may take the combination now.
    OtherClient next;
    KeyCode three = XKeysymToKeycode(next.display(), XK_3);
    XGrabKey(next.display(), three, ControlMask | ShiftMask, DefaultRootWindow(next.display()), False, GrabModeAsync,
             GrabModeAsync);
    // Xlib buffers requests. The grab must be in place on the server before the program asks for
    // the same keys over its own connection.
    XSync(next.display(), False);
    // The program holds no shortcut at this point, so the refusal can only come from the other
    // client's grab.
    auto again = framework::register_shortcut(*g_app, combo("CmdOrCtrl+Shift+3"), recorder.handler());
    ASSERT_FALSE(again);
}

TEST_F(Shortcuts, RefusesACombinationHeldByAnotherClientAndBindsTheRest) {
    Display* d = other.display();
    XGrabKey(d, XKeysymToKeycode(d, XK_o), ControlMask | Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync,
             GrabModeAsync);
    XSync(d, False);
    Recorder recorder;
    // CmdOrCtrl is Control on this platform, so naming both adds nothing: the text comes down to
    // Control, Alt and O, the combination grabbed above.
    auto held = framework::register_shortcut(*g_app, combo("Control+Alt+CmdOrCtrl+O"), recorder.handler());
    ASSERT_FALSE(held);
    // The text tells a grab held by another client from a combination this program has registered
    // itself, which has its own message.
    EXPECT_EQ(held.error(), "Eine andere Anwendung verwendet diese Kombination bereits");
    auto free = framework::register_shortcut(*g_app, combo("CmdOrCtrl+Shift+4"), recorder.handler());
    ASSERT_TRUE(free) << free.error();
    ASSERT_EQ(press_keys("ctrl+shift+4"), 0);
    EXPECT_TRUE(eventually([&] { return recorder.count() >= 1; }));
}

TEST_F(Shortcuts, TheSameCombinationTwiceRefusesTheSecond) {
    Recorder first, second;
    ASSERT_TRUE(framework::register_shortcut(*g_app, combo("CmdOrCtrl+Shift+5"), first.handler()));
    // Another spelling of the same keys: the duplicate has to be found by what the text means, not
    // by comparing the text.
    auto again = framework::register_shortcut(*g_app, combo("Control+Shift+Digit5"), second.handler());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Diese Kombination ist bereits vergeben");
    ASSERT_EQ(press_keys("ctrl+shift+5"), 0);
    ASSERT_TRUE(eventually([&] { return first.count() >= 2; }));
    // The refused handler stays unused, and the refusal leaves the first registration working.
    EXPECT_EQ(second.count(), 0u);
}

TEST_F(Shortcuts, AHandlerMayRebindEverything) {
    Recorder later;
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The captured copy of the recorder shares its record with the test's own, so events reach the
    // test through either. The lambda is mutable because handler() is not const.
    framework::ShortcutHandler rebind = [later, calls](framework::App& app, const framework::KeyCombination&,
                                                       const framework::ShortcutEvent& event) mutable {
        // Rebinding happens on the press alone; a release that still arrives for the old
        // combination must not do it a second time.
        if (event.state != framework::ShortcutState::Pressed)
            return;
        ++*calls;
        (void)framework::unregister_all_shortcuts(app);
        (void)framework::register_shortcut(app, combo("CmdOrCtrl+Shift+7"), later.handler());
    };
    ASSERT_TRUE(framework::register_shortcut(*g_app, combo("CmdOrCtrl+Shift+6"), rebind));
    ASSERT_EQ(press_keys("ctrl+shift+6"), 0);
    ASSERT_TRUE(eventually([&] { return calls->load() == 1; }));
    ASSERT_EQ(press_keys("ctrl+shift+7"), 0);
    EXPECT_TRUE(eventually([&] { return later.count() >= 1; }));
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    framework::Context context;
    context.product_name = "ShortcutTest";
    context.identifier = "org.example.ShortcutTest";
    context.scheme = "shortcuttest";
    framework::Builder builder;
    builder.plugin(framework::global_shortcut_plugin());
    // The tests run on a thread of their own while this one runs the program's event loop, which
    // the handlers need in order to be called.
    return run_tests_in(builder.build(std::move(context)), g_app, {.on_run = {}});
}
