/*
 * Claims a selection in the constructor and, for the answering kind, runs an event loop on a
 * worker thread. A save request goes from serve to save, which copies each listed target through
 * convert and take_property and then claims CLIPBOARD; later requests for it go to
 * answer_clipboard, which reads the same map. Both end in reply, the event a requestor waits for.
 * Once the worker runs, it alone uses the X connection until the destructor has joined it. The
 * mutex guards only the saved data, which the test reads from its own thread.
 */
#pragma once

// A clipboard manager of the freedesktop ClipboardManager convention, on an X connection and a
// thread of its own: it owns CLIPBOARD_MANAGER; when the owner of CLIPBOARD asks it for
// SAVE_TARGETS, it reads the targets listed in the request (INCR transfers included), takes
// CLIPBOARD itself, answers the request and from then on serves what it saved. A silent manager
// owns the selection and never answers anything.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

class ClipboardManager {
public:
    enum class Kind { Answering, Silent };

    explicit ClipboardManager(Kind kind = Kind::Answering) {
        m_display = XOpenDisplay(nullptr);
        // Without a display ok() stays false, and the destructor finds neither a thread to join
        // nor a connection to close.
        if (!m_display)
            return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        // Needed for INCR transfers: convert learns of each chunk from a PropertyNotify. Selection
        // events arrive without being selected.
        XSelectInput(m_display, m_window, PropertyChangeMask);
        m_manager = atom("CLIPBOARD_MANAGER");
        m_clipboard = atom("CLIPBOARD");
        XSetSelectionOwner(m_display, m_manager, m_window, CurrentTime);
        XSync(m_display, False);
        // Setting an owner gives no result of its own, so the server is asked who holds the
        // selection now.
        if (XGetSelectionOwner(m_display, m_manager) != m_window)
            return;
        m_owns = true;
        // Started last, as the worker uses the window and the atoms set above. A silent manager
        // gets no thread: requests to it stay unread while it holds the selection.
        if (kind == Kind::Answering)
            m_thread = std::thread([this] { serve(); });
    }
    ~ClipboardManager() {
        // The order matters: the worker sees the flag, ends and is joined before the connection it
        // uses is closed.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_display)
            XCloseDisplay(m_display);
    }
    // The worker holds a pointer to this object, and the connection is closed once, so neither can
    // be shared with a copy.
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;

    // Whether it owns CLIPBOARD_MANAGER.
    [[nodiscard]] bool ok() const { return m_owns; }
    // Its window, the owner of CLIPBOARD once it has saved what it was asked to.
    [[nodiscard]] ::Window window() const { return m_window; }

    // The targets it saved after a SAVE_TARGETS request, in the order it was given them.
    [[nodiscard]] std::vector<std::string> saved_targets() {
        std::lock_guard lock(m_mutex);
        return m_saved_order;
    }

private:
    struct Saved {
        Atom type = None;
        std::vector<unsigned char> bytes;
    };

    Atom atom(const char* name) { return XInternAtom(m_display, name, False); }

    // The next event within the limit, or nothing once it has passed or the manager stops.
    std::optional<XEvent> next_event(std::chrono::steady_clock::time_point deadline) {
        while (!m_stop && std::chrono::steady_clock::now() < deadline) {
            // Asked before polling: events Xlib has already read into its queue no longer make the
            // socket readable.
            if (XPending(m_display)) {
                XEvent event;
                XNextEvent(m_display, &event);
                return event;
            }
            // The short wait lets the loop notice m_stop; its result does not matter, as the loop
            // checks everything again.
            pollfd ready{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&ready, 1, 20);
        }
        return std::nullopt;
    }

    // The property's whole value, deleted as it is read.
    std::optional<Saved> take_property(Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, hence the division. Deleting on read also tells the
        // owner in an INCR transfer to write the next chunk.
        if (XGetWindowProperty(m_display, m_window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                               &items, &after, &data) != Success)
            return std::nullopt;
        Saved saved;
        saved.type = type;
        if (data && format == 8)
            saved.bytes.assign(data, data + items);
        if (data)
            XFree(data);
        // An INCR announcement holds a 32-bit number instead of data; it passes without bytes so
        // that convert can see its type. Other values that are not 8-bit are given up.
        if (type != None && format != 8 && type != atom("INCR"))
            return std::nullopt;
        return saved;
    }

    // One target of CLIPBOARD, read as a requestor does; an INCR answer is put together chunk by
    // chunk until its empty end.
    std::optional<Saved> convert(Atom target) {
        // One limit for the whole conversion, all chunks included.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const Atom property = atom("PIXMORA_TEST_SAVED");
        XConvertSelection(m_display, m_clipboard, target, property, m_window, CurrentTime);
        XFlush(m_display);
        std::optional<Saved> saved;
        while (auto event = next_event(deadline)) {
            if (event->type != SelectionNotify || event->xselection.selection != m_clipboard)
                continue;
            if (event->xselection.property == None)
                return std::nullopt;
            saved = take_property(property);
            break;
        }
        if (!saved || saved->type != atom("INCR"))
            return saved;
        Saved whole;
        while (auto event = next_event(deadline)) {
            // Each deletion by take_property causes a PropertyNotify as well; only a new value is
            // a chunk.
            if (event->type != PropertyNotify || event->xproperty.atom != property ||
                event->xproperty.state != PropertyNewValue)
                continue;
            auto chunk = take_property(property);
            if (!chunk)
                return std::nullopt;
            // Chunks of 60000, 60000 and 0 bytes give 120000 bytes. The type is taken from the
            // chunks, since the first answer's type was only INCR.
            if (chunk->bytes.empty())
                return whole;
            whole.type = chunk->type;
            whole.bytes.insert(whole.bytes.end(), chunk->bytes.begin(), chunk->bytes.end());
        }
        // Time ran out or the manager stops: a partial value is dropped, not saved.
        return std::nullopt;
    }

    // The SelectionNotify that ends a request; None refuses it.
    void reply(const XSelectionRequestEvent& request, Atom property) {
        XSelectionEvent answer{};
        answer.type = SelectionNotify;
        answer.requestor = request.requestor;
        answer.selection = request.selection;
        answer.target = request.target;
        answer.property = property;
        answer.time = request.time;
        XSendEvent(m_display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
        XFlush(m_display);
    }

    void save(const XSelectionRequestEvent& request) {
        std::vector<Atom> targets;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // The list lies on the requestor's window and is left there. If it is absent or not made
        // of atoms, nothing is read, yet the request is still answered.
        if (request.property != None &&
            XGetWindowProperty(m_display, request.requestor, request.property, 0, 1024, False, XA_ATOM, &type, &format,
                               &items, &after, &data) == Success &&
            data && format == 32) {
            // Xlib hands out 32-bit items as longs, which is the size of an Atom, so items counts
            // atoms on 64-bit systems too.
            auto* atoms = reinterpret_cast<Atom*>(data);
            targets.assign(atoms, atoms + items);
        }
        if (data)
            XFree(data);
        for (Atom target : targets) {
            char* name = XGetAtomName(m_display, target);
            std::string text = name ? name : "";
            if (name)
                XFree(name);
            // These belong to the selection protocol and are no content to keep.
            if (text == "TARGETS" || text == "MULTIPLE" || text == "TIMESTAMP" || text == "SAVE_TARGETS")
                continue;
            // The lock is taken only after the conversion, so a slow owner does not block
            // saved_targets. A target that fails is left out and the rest go on.
            if (auto saved = convert(target)) {
                std::lock_guard lock(m_mutex);
                m_saved[target] = std::move(*saved);
                m_saved_order.push_back(text);
            }
        }
        // Only after reading, or convert would be asking this very window; and before the reply,
        // as the former owner may quit once it has that.
        XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
        reply(request, request.property);
    }

    void answer_clipboard(const XSelectionRequestEvent& request) {
        // Older requestors may name no property; the convention then is to use the target's atom.
        Atom property = request.property == None ? request.target : request.property;
        std::lock_guard lock(m_mutex);
        if (request.target == atom("TARGETS")) {
            std::vector<Atom> targets{atom("TARGETS")};
            for (auto& [target, saved] : m_saved)
                targets.push_back(target);
            XChangeProperty(m_display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
        } else if (auto found = m_saved.find(request.target); found != m_saved.end() &&
                   found->second.bytes.size() < static_cast<std::size_t>(XExtendedMaxRequestSize(m_display)) * 4 - 1024) {
            XChangeProperty(m_display, request.requestor, property, found->second.type, 8, PropModeReplace,
                            found->second.bytes.data(), static_cast<int>(found->second.bytes.size()));
        } else {
            // Refuses unknown targets and values too large for one request, as nothing is sent by
            // INCR. The limit comes in units of 4 bytes: 4194303 of them admit values below
            // 16776188 bytes.
            property = None;
        }
        reply(request, property);
    }

    void serve() {
        const Atom save_targets = atom("SAVE_TARGETS");
        while (!m_stop) {
            auto event = next_event(std::chrono::steady_clock::now() + std::chrono::seconds(1));
            if (!event || event->type != SelectionRequest)
                continue;
            const XSelectionRequestEvent& request = event->xselectionrequest;
            // Any other request to the manager is refused with None, so its sender does not wait
            // in vain.
            if (request.selection == m_manager && request.target == save_targets)
                save(request);
            else if (request.selection == m_clipboard)
                answer_clipboard(request);
            else
                reply(request, None);
        }
    }

    Display* m_display = nullptr;
    ::Window m_window = 0;
    Atom m_manager = None;
    Atom m_clipboard = None;
    bool m_owns = false;
    std::atomic<bool> m_stop = false;
    std::mutex m_mutex;
    std::map<Atom, Saved> m_saved;
    // Kept beside the map, which sorts by atom number and so loses the order of the request.
    std::vector<std::string> m_saved_order;
    std::thread m_thread;
};
