#include "platform/pipewire/camera_portal.h"

#include <algorithm>
#include <future>
#include <list>
#include <utility>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <libportal/portal.h>

#include "platform/device.h"
#include "platform/pipewire/glib_thread.h"

namespace pavisto::platform::pipewire {
namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* cameraInterface = "org.freedesktop.portal.Camera";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* storeName = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* storePath = "/org/freedesktop/impl/portal/PermissionStore";
// What the store answers for a table or entry it does not have: nobody was asked.
constexpr const char* storeNotFound = "org.freedesktop.portal.Error.NotFound";
// libportal 0.6 frees its AccessCamera call twice when the call is cancelled while its method call
// is under way and that method call then fails, as it does when the portal or the bus goes. An
// abandoned request is answered at once and cancelled only this much later, when its method call
// has long come back.
constexpr guint abandonedCancelDelayMs = 500;
// How long the end waits for the calls it cancelled to come back: they do at the next iteration,
// but for a bus that took the connection and never answered.
constexpr guint stopLimitMs = 200;

// A GAsyncReadyCallback's closure, run once and freed.
using Ready = std::function<void(GObject* source, GAsyncResult* result)>;

void onReady(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Ready> ready(static_cast<Ready*>(data));
    (*ready)(source, result);
}

gpointer closure(Ready ready) { return new Ready(std::move(ready)); }

struct Error {
    ~Error() {
        if (error) g_error_free(error);
    }
    GError* error = nullptr;
};

struct Variant {
    ~Variant() {
        if (value) g_variant_unref(value);
    }
    GVariant* value = nullptr;
};

gint timeoutMs(std::chrono::milliseconds limit) {
    return static_cast<gint>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 1, G_MAXINT));
}

// The store's words for `appId` in a Lookup reply, (a{sas}v): its first word, "yes", "no" or
// "ask"; no entry while nobody was asked.
int statusFromStore(GVariant* reply, const std::string& appId) {
    Variant permissions{g_variant_get_child_value(reply, 0)};
    const gchar** words = nullptr;
    if (!g_variant_lookup(permissions.value, appId.c_str(), "^a&s", &words)) return notDetermined;
    const std::string first = words && words[0] ? words[0] : "";
    g_free(words);
    if (first == "yes") return authorized;
    if (first == "ask") return notDetermined;
    return denied;
}

// libportal's words for the Request's response: 1, the person said no; 2, the dialog ended some
// other way without a yes. Anything else is a call that failed.
CameraPortal::Access accessFrom(bool granted, const GError* error, bool cancelledByUs) {
    if (granted) return CameraPortal::Access::granted;
    if (cancelledByUs || !error) return CameraPortal::Access::failed;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED))
        return CameraPortal::Access::refused;
    return CameraPortal::Access::failed;
}

gboolean cancelLater(gpointer data) {
    g_cancellable_cancel(G_CANCELLABLE(data));
    return G_SOURCE_REMOVE;
}

}  // namespace

// Everything here lives on the portal's thread.
struct CameraPortal::Core : std::enable_shared_from_this<Core> {
    struct Request {
        GCancellable* cancellable = g_cancellable_new();
        std::function<void(Access)> answered;
        bool done = false;
        bool cancelledByUs = false;
    };

    ~Core() { g_object_unref(stopping); }

    void connect(std::chrono::steady_clock::time_point until, std::function<void(bool)> reached);
    void follow();
    void abandonAll();
    void requestAccess(std::function<void(Access)> answered);
    void stop();

    // One more call whose callback is to come; the end waits for it.
    void calling() { ++outstanding; }
    void settled() { --outstanding; }

    GDBusConnection* bus = nullptr;
    XdpPortal* portal = nullptr;
    // Cancels every GDBus call at the end.
    GCancellable* stopping = g_cancellable_new();
    guint ownerWatch = 0;
    gulong closedHandler = 0;
    // The connection closed: nothing more can be asked on it.
    bool broken = false;
    bool stopped = false;
    int outstanding = 0;
    std::list<std::shared_ptr<Request>> requests;
};

void CameraPortal::Core::connect(std::chrono::steady_clock::time_point until, std::function<void(bool)> reached) {
    calling();
    g_bus_get(G_BUS_TYPE_SESSION, stopping, onReady,
              closure([self = shared_from_this(), until, reached = std::move(reached)](GObject*, GAsyncResult* result) {
                  self->settled();
                  Error error;
                  self->bus = g_bus_get_finish(result, &error.error);
                  if (self->bus && self->stopped) g_clear_object(&self->bus);
                  if (!self->bus) return reached(false);
                  // The bus (or a sandbox's proxy of it) may go before we do.
                  g_dbus_connection_set_exit_on_close(self->bus, FALSE);
                  // libportal 0.6 takes the session bus without asking whether there is one; by now
                  // it gets the one we hold.
                  self->portal = xdp_portal_new();
                  // The portal starts on demand; its camera interface answers only where it was
                  // built in.
                  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                  self->calling();
                  g_dbus_connection_call(
                      self->bus, portalName, portalPath, propertiesInterface, "Get",
                      g_variant_new("(ss)", cameraInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                      timeoutMs(left), self->stopping, onReady,
                      closure([self, reached](GObject* source, GAsyncResult* result) {
                          self->settled();
                          Error error;
                          Variant reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error.error)};
                          if (!reply.value || self->stopped) return reached(false);
                          self->follow();
                          reached(true);
                      }));
              }));
}

// libportal does not notice, while it waits for a Request's response, that the connection closed
// or that the portal went away: either answers the requests under way as failed. The connection is
// the process's shared session bus, which tells of its closing on the thread that made it: the
// one portal a process has made it here.
void CameraPortal::Core::follow() {
    closedHandler = g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                                         auto* self = static_cast<Core*>(data);
                                         self->broken = true;
                                         self->abandonAll();
                                     }),
                                     this);
    ownerWatch = g_bus_watch_name_on_connection(
        bus, portalName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Core*>(data)->abandonAll(); }, this, nullptr);
}

void CameraPortal::Core::abandonAll() {
    for (const std::shared_ptr<Request>& request : requests) {
        if (request->done) continue;
        request->done = true;
        request->cancelledByUs = true;
        request->answered(Access::failed);
        GSource* later = g_timeout_source_new(abandonedCancelDelayMs);
        g_source_set_callback(later, cancelLater, g_object_ref(request->cancellable), g_object_unref);
        g_source_attach(later, g_main_context_get_thread_default());
        g_source_unref(later);
    }
}

void CameraPortal::Core::requestAccess(std::function<void(Access)> answered) {
    if (!portal || broken || stopped) return answered(Access::failed);
    auto request = std::make_shared<Request>();
    request->answered = std::move(answered);
    requests.push_back(request);
    calling();
    xdp_portal_access_camera(portal, nullptr, XDP_CAMERA_FLAG_NONE, request->cancellable, onReady,
                             closure([self = shared_from_this(), request](GObject* source, GAsyncResult* result) {
                                 self->settled();
                                 Error error;
                                 const bool granted = xdp_portal_access_camera_finish(XDP_PORTAL(source), result, &error.error);
                                 self->requests.remove(request);
                                 g_object_unref(request->cancellable);
                                 if (request->done) return;
                                 request->done = true;
                                 request->answered(accessFrom(granted, error.error, request->cancelledByUs));
                             }));
}

void CameraPortal::Core::stop() {
    stopped = true;
    g_cancellable_cancel(stopping);
    // A copy: a cancelled request's callback may run inside the cancel and leave the list.
    const std::list<std::shared_ptr<Request>> underWay = requests;
    for (const std::shared_ptr<Request>& request : underWay) {
        request->cancelledByUs = true;
        g_cancellable_cancel(request->cancellable);
    }
    // Their callbacks come in later iterations; each holds what it was given until then.
    GMainContext* context = g_main_context_get_thread_default();
    bool late = false;
    GSource* limit = g_timeout_source_new(stopLimitMs);
    g_source_set_callback(
        limit,
        +[](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_source_attach(limit, context);
    while (outstanding > 0 && !late) g_main_context_iteration(context, TRUE);
    g_source_destroy(limit);
    g_source_unref(limit);

    if (ownerWatch) g_bus_unwatch_name(ownerWatch);
    if (closedHandler) g_signal_handler_disconnect(bus, closedHandler);
    if (portal) g_object_unref(portal);
    if (bus) g_object_unref(bus);
    portal = nullptr;
    bus = nullptr;
}

CameraPortal::CameraPortal() : thread_(std::make_unique<GlibThread>()), core_(std::make_shared<Core>()) {}

CameraPortal::~CameraPortal() {
    thread_->post([core = core_] { core->stop(); });
    thread_.reset();
}

std::unique_ptr<CameraPortal> CameraPortal::open(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_ptr<CameraPortal> portal(new CameraPortal());
    auto reached = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = reached->get_future();
    portal->thread_->post([core = portal->core_, until, reached] {
        core->connect(until, [reached](bool ok) { reached->set_value(ok); });
    });
    if (answer.wait_until(until) != std::future_status::ready || !answer.get()) return nullptr;
    return portal;
}

void CameraPortal::lookUpStore(std::string appId, std::chrono::milliseconds limit,
                               std::function<void(std::optional<int>)> answered) {
    thread_->post([core = core_, appId = std::move(appId), limit, answered = std::move(answered)]() mutable {
        if (!core->bus || core->stopped) return answered(std::nullopt);
        core->calling();
        g_dbus_connection_call(core->bus, storeName, storePath, storeName, "Lookup", g_variant_new("(ss)", "devices", "camera"),
                               G_VARIANT_TYPE("(a{sas}v)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs(limit), core->stopping,
                               onReady,
                               closure([core, appId = std::move(appId), answered = std::move(answered)](
                                           GObject* source, GAsyncResult* result) {
                                   core->settled();
                                   Error error;
                                   Variant reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error.error)};
                                   if (reply.value) return answered(statusFromStore(reply.value, appId));
                                   // No table or no entry yet: nobody was asked. Any other error
                                   // is a store we cannot reach.
                                   char* remote = error.error ? g_dbus_error_get_remote_error(error.error) : nullptr;
                                   const bool nobodyAsked = remote && std::string(remote) == storeNotFound;
                                   g_free(remote);
                                   answered(nobodyAsked ? std::optional<int>(notDetermined) : std::nullopt);
                               }));
    });
}

void CameraPortal::cameraPresent(std::chrono::milliseconds limit, std::function<void(bool)> answered) {
    // Read here rather than with libportal's call, which waits on the thread and warns on stderr.
    thread_->post([core = core_, limit, answered = std::move(answered)]() mutable {
        if (!core->bus || core->stopped) return answered(false);
        core->calling();
        g_dbus_connection_call(core->bus, portalName, portalPath, propertiesInterface, "Get",
                               g_variant_new("(ss)", cameraInterface, "IsCameraPresent"), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, timeoutMs(limit), core->stopping, onReady,
                               closure([core, answered = std::move(answered)](GObject* source, GAsyncResult* result) {
                                   core->settled();
                                   Variant reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)};
                                   bool present = false;
                                   if (reply.value) {
                                       Variant value{g_variant_get_child_value(reply.value, 0)};
                                       Variant inner{g_variant_get_variant(value.value)};
                                       present = g_variant_is_of_type(inner.value, G_VARIANT_TYPE_BOOLEAN) &&
                                                 g_variant_get_boolean(inner.value);
                                   }
                                   answered(present);
                               }));
    });
}

void CameraPortal::requestAccess(std::function<void(Access)> answered) {
    thread_->post([core = core_, answered = std::move(answered)]() mutable { core->requestAccess(std::move(answered)); });
}

void CameraPortal::openRemote(std::chrono::milliseconds limit, std::function<void(int fd)> opened) {
    // Called here rather than with libportal's call, which waits on the thread (25 s where the
    // portal hangs) and warns on stderr whenever access was not granted, as a sandbox's start finds.
    thread_->post([core = core_, limit, opened = std::move(opened)]() mutable {
        if (!core->bus || core->broken || core->stopped) return opened(-1);
        core->calling();
        g_dbus_connection_call_with_unix_fd_list(
            core->bus, portalName, portalPath, cameraInterface, "OpenPipeWireRemote",
            g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, timeoutMs(limit), nullptr, core->stopping, onReady,
            closure([core, opened = std::move(opened)](GObject* source, GAsyncResult* result) {
                core->settled();
                GUnixFDList* descriptors = nullptr;
                Variant reply{g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &descriptors,
                                                                             result, nullptr)};
                int fd = -1;
                if (reply.value && descriptors) {
                    gint32 index = -1;
                    g_variant_get(reply.value, "(h)", &index);
                    // A duplicate, ours to keep; the list closes its own.
                    fd = g_unix_fd_list_get(descriptors, index, nullptr);
                }
                if (descriptors) g_object_unref(descriptors);
                opened(fd);
            }));
    });
}

}  // namespace pavisto::platform::pipewire
