#include "app/window/gtk_window_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo_window {
namespace {

using kivo_lib::companions::DragEvent;
using kivo_lib::companions::WindowHost;
using kivo_lib::companions::WindowOptions;

constexpr int kNormalWidth = 800;
constexpr int kNormalHeight = 600;
constexpr int kMinimumWidth = 640;

// Work handed to the GTK main loop from other threads. The loop may stop
// with work still queued (the window closed as a command came in): run()
// then carries that work out on its own thread as it ends, with the window
// gone, and refuses work handed in later, so no caller waits on a loop that
// will not turn again.
class MainLoopWork {
 public:
  kivo::Status run(std::function<kivo::Status()> work) {
    if (g_main_context_is_owner(g_main_context_default())) return work();
    auto task = std::make_shared<Task>();
    task->work = std::move(work);
    auto done = task->done.get_future();
    {
      std::lock_guard lock(mu_);
      if (closed_) return kivo::make_error("The window is closed");
      queued_.push_back(task);
    }
    // An idle source always runs on the loop's thread (g_main_context_invoke
    // would run the work right here whenever the loop does not hold the context).
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* posted = static_cast<Posted*>(data);
          posted->owner->carry_out(posted->task);
          return G_SOURCE_REMOVE;
        },
            new Posted{this, task}, [](gpointer data) { delete static_cast<Posted*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return done.get();
  }

  // On the loop's thread once the loop has stopped.
  void close() {
    std::vector<std::shared_ptr<Task>> left;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      left = queued_;
    }
    for (const auto& task : left) carry_out(task);
  }

 private:
  struct Task {
    std::function<kivo::Status()> work;
    std::promise<kivo::Status> done;
  };
  struct Posted {
    MainLoopWork* owner;
    std::shared_ptr<Task> task;
  };

  void carry_out(const std::shared_ptr<Task>& task) {
    {
      std::lock_guard lock(mu_);
      auto it = std::find(queued_.begin(), queued_.end(), task);
      if (it == queued_.end()) return;  // already carried out
      queued_.erase(it);
    }
    task->done.set_value(task->work());
  }

  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Task>> queued_;
};

bool same_origin(const std::string& uri, const std::string& origin) {
  if (origin.empty() || uri.compare(0, origin.size(), origin) != 0) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

std::vector<std::string> local_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uri && *uri; ++uri) {
    gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);  // local files only
    if (path) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  return paths;
}

// The window's own pages come from a loopback address of 127/8 chosen at
// start, which proxy exemptions often miss (no_proxy=127.0.0.1 leaves the
// rest of 127/8 to the proxy), and its first request carries the page's
// single-use open address. So where the user's proxy settings would take the
// window's own origin to a proxy, its web context is given settings of its
// own: loopback always direct, and for the rest the proxies the user's
// settings name (the card provider's pages are the only others it loads).
const gchar* const kLoopbackHosts[] = {"127.0.0.0/8", "::1", "localhost", nullptr};

// The first proxy the user's settings name for `uri` ("direct://" for none);
// nothing when they cannot say.
std::optional<std::string> proxy_for(GProxyResolver* resolver, const std::string& uri) {
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(resolver, uri.c_str(), nullptr, &error);
  std::optional<std::string> first;
  if (proxies && proxies[0]) first = proxies[0];
  g_strfreev(proxies);
  g_clear_error(&error);
  return first;
}

struct WindowProxy {
  bool own_settings = false;  // false: the user's settings as they are
  std::string default_proxy;  // named for the window's own origin ("": direct)
  std::string https_proxy;    // named for the page's outside origins ("": the default)
};

// Asks the user's settings (the resolver WebKit's default mode uses, so it
// reads the same environment and desktop settings); may wait on the network
// for a proxy script, so it runs off the window's thread.
WindowProxy choose_window_proxy(const std::string& own_origin, const std::vector<std::string>& outside_origins) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  WindowProxy chosen;
  const auto own = proxy_for(resolver, own_origin + "/");
  if (own && *own == "direct://") return chosen;
  chosen.own_settings = true;
  if (own) chosen.default_proxy = *own;
  if (!outside_origins.empty()) {
    chosen.https_proxy = proxy_for(resolver, outside_origins.front() + "/").value_or("direct://");
  }
  return chosen;
}

void use_window_proxy(WebKitWebContext* context, const WindowProxy& proxy) {
  if (!proxy.own_settings) return;
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
      proxy.default_proxy.empty() ? nullptr : proxy.default_proxy.c_str(), kLoopbackHosts);
  if (!proxy.https_proxy.empty()) {
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, "https", proxy.https_proxy.c_str());
  }
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

class GtkWindowHost final : public WindowHost {
 public:
  kivo::Status run(const WindowOptions& options) override;
  kivo::Status close() override;
  kivo::Status minimize() override;
  kivo::Status toggle_maximize() override;
  kivo::Result<bool> is_maximized() override;
  kivo::Status start_dragging() override;
  kivo::Result<std::string> title() override;
  kivo::Result<nlohmann::json> open_dialog(const nlohmann::json& options) override;

 private:
  // The window's operations only while it is shown.
  kivo::Status with_window(std::function<void(GtkWindow*)> act);

  // The proxy settings chosen off the loop's thread, then the page loaded.
  struct ProxyChoice {
    GtkWindowHost* host;  // null once the window has gone (the loop's thread only)
    std::string own_origin;
    std::vector<std::string> outside_origins;
    WindowProxy chosen;
  };
  void choose_proxy_then_load();
  static void on_proxy_chosen(GObject*, GAsyncResult* result, gpointer);

  // A file dialog shown and not yet answered (the loop's thread only).
  struct OpenDialog {
    GtkWindowHost* host;
    GtkFileChooserNative* dialog;
    std::shared_ptr<std::promise<kivo::Result<nlohmann::json>>> answer;
    bool multiple;
    bool answered = false;
  };
  // Answers the dialogs still open as the window closes, and closes them:
  // their callers are bridge requests that the program waits for as it ends.
  void answer_open_dialogs();

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer);

  void report_drag(DragEvent event) {
    if (options_.on_drag) options_.on_drag(event);
  }

  WindowOptions options_;
  ProxyChoice* proxy_choice_ = nullptr;  // while it is being chosen
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> shown_{false};
  std::string failure_;
  MainLoopWork main_work_;
  std::vector<OpenDialog*> open_dialogs_;
  // The last press in the page, for moving the window from the title bar.
  guint press_button_ = 0;
  gint press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
  // Drag and drop over the page.
  bool drag_inside_ = false;
  bool dropping_ = false;
  std::vector<std::string> drag_paths_;
  double drag_x_ = 0, drag_y_ = 0;
};

kivo::Status GtkWindowHost::run(const WindowOptions& options) {
  options_ = options;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), kNormalWidth, kNormalHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinimumWidth;
  geometry.min_height = 1;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_maximize(GTK_WINDOW(window_));

  // Cookies and caches of an ephemeral context live in memory only.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, options_.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GdkRGBA dark{0.09, 0.09, 0.09, 1.0};
  webkit_web_view_set_background_color(view_, &dark);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkWindowHost*>(self)->shown_ = false;
                     gtk_main_quit();
                   }),
                   this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  choose_proxy_then_load();
  gtk_widget_show_all(window_);
  shown_ = true;
  gtk_main();
  shown_ = false;
  if (proxy_choice_) proxy_choice_->host = nullptr;
  answer_open_dialogs();
  window_ = nullptr;
  view_ = nullptr;
  main_work_.close();
  if (!failure_.empty()) return kivo::make_error(failure_);
  return {};
}

void GtkWindowHost::choose_proxy_then_load() {
  proxy_choice_ = new ProxyChoice{this, options_.bridge_origin, options_.outside_origins, {}};
  GTask* task = g_task_new(nullptr, nullptr, on_proxy_chosen, nullptr);
  g_task_set_task_data(task, proxy_choice_, [](gpointer data) { delete static_cast<ProxyChoice*>(data); });
  g_task_run_in_thread(task, [](GTask* done, gpointer, gpointer data, GCancellable*) {
    auto* choice = static_cast<ProxyChoice*>(data);
    choice->chosen = choose_window_proxy(choice->own_origin, choice->outside_origins);
    g_task_return_boolean(done, TRUE);
  });
  g_object_unref(task);
}

void GtkWindowHost::on_proxy_chosen(GObject*, GAsyncResult* result, gpointer) {
  auto* choice = static_cast<ProxyChoice*>(g_task_get_task_data(G_TASK(result)));
  GtkWindowHost* self = choice->host;
  if (!self) return;  // the window closed first
  self->proxy_choice_ = nullptr;
  use_window_proxy(webkit_web_view_get_context(self->view_), choice->chosen);
  webkit_web_view_load_uri(self->view_, self->options_.open_address.c_str());
}

kivo::Status GtkWindowHost::with_window(std::function<void(GtkWindow*)> act) {
  if (!shown_) return kivo::make_error("The window is closed");
  return main_work_.run([this, act]() -> kivo::Status {
    if (!window_) return kivo::make_error("The window is closed");
    act(GTK_WINDOW(window_));
    return {};
  });
}

kivo::Status GtkWindowHost::close() {
  return with_window([this](GtkWindow* w) {
    // An open modal dialog holds the window's close request back: it goes first.
    answer_open_dialogs();
    gtk_window_close(w);
  });
}

kivo::Status GtkWindowHost::minimize() {
  return with_window([](GtkWindow* w) { gtk_window_iconify(w); });
}

kivo::Status GtkWindowHost::toggle_maximize() {
  return with_window([](GtkWindow* w) {
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
  });
}

kivo::Result<bool> GtkWindowHost::is_maximized() {
  bool maximized = false;
  if (auto done = with_window([&](GtkWindow* w) { maximized = gtk_window_is_maximized(w); }); !done) {
    return kivo::make_error(done.error());
  }
  return maximized;
}

kivo::Status GtkWindowHost::start_dragging() {
  return with_window([this](GtkWindow* w) {
    if (press_button_ == 0) return;
    gtk_window_begin_move_drag(w, static_cast<gint>(press_button_), press_x_, press_y_, press_time_);
  });
}

kivo::Result<std::string> GtkWindowHost::title() {
  std::string text;
  if (auto done = with_window([&](GtkWindow* w) { text = gtk_window_get_title(w) ? gtk_window_get_title(w) : ""; });
      !done) {
    return kivo::make_error(done.error());
  }
  return text;
}

kivo::Result<nlohmann::json> GtkWindowHost::open_dialog(const nlohmann::json& options) {
  if (!shown_) return kivo::make_error("The window is closed");
  auto answer = std::make_shared<std::promise<kivo::Result<nlohmann::json>>>();
  auto chosen = answer->get_future();
  auto opened = main_work_.run([this, options, answer]() -> kivo::Status {
    if (!window_) return kivo::make_error("The window is closed");
    const bool directory = options.value("directory", false);
    const bool multiple = options.value("multiple", false);
    const std::string title = options.contains("title") && options["title"].is_string()
                                  ? options["title"].get<std::string>()
                                  : std::string(directory ? "Open Folder" : "Open File");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window_),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
      const std::string start = options["defaultPath"].get<std::string>();
      if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, start.c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, start.c_str());
      }
    }
    if (options.contains("filters") && options["filters"].is_array()) {
      for (const auto& entry : options["filters"]) {
        if (!entry.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, entry.value("name", std::string("Files")).c_str());
        if (entry.contains("extensions") && entry["extensions"].is_array()) {
          for (const auto& extension : entry["extensions"]) {
            if (extension.is_string()) {
              gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
            }
          }
        }
        gtk_file_chooser_add_filter(chooser, filter);
      }
    }
    auto* pending = new OpenDialog{this, dialog, answer, multiple};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* pending = static_cast<OpenDialog*>(data);
          if (pending->answered) return;
          nlohmann::json result = nullptr;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            nlohmann::json list = nlohmann::json::array();
            for (GSList* f = files; f; f = f->next) {
              list.push_back(static_cast<char*>(f->data));
              g_free(f->data);
            }
            g_slist_free(files);
            if (pending->multiple) {
              result = list;
            } else if (!list.empty()) {
              result = list.front();
            }
          }
          pending->answered = true;
          auto& open = pending->host->open_dialogs_;
          open.erase(std::remove(open.begin(), open.end(), pending), open.end());
          pending->answer->set_value(std::move(result));
          g_object_unref(d);
        }),
        pending, +[](gpointer data, GClosure*) { delete static_cast<OpenDialog*>(data); }, GConnectFlags(0));
    open_dialogs_.push_back(pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return {};
  });
  if (!opened) return kivo::make_error(opened.error());
  return chosen.get();
}

void GtkWindowHost::answer_open_dialogs() {
  const std::vector<OpenDialog*> open = std::move(open_dialogs_);
  open_dialogs_.clear();
  for (OpenDialog* pending : open) {
    pending->answered = true;
    pending->answer->set_value(kivo::make_error("The window was closed before the dialog was answered"));
    // Frees `pending` with the dialog's response handler.
    GtkFileChooserNative* dialog = pending->dialog;
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
  }
}

gboolean GtkWindowHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWindowHost*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    // A followed link that leaves the interface opens in the user's browser.
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        !same_origin(target, self->options_.bridge_origin)) {
      if (self->options_.open_external) self->options_.open_external(target);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
      if (!same_origin(uri ? uri : "", self->options_.bridge_origin)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }
  return FALSE;
}

GtkWidget* GtkWindowHost::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkWindowHost*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && *uri && self->options_.open_external) self->options_.open_external(uri);
  return nullptr;  // no second window
}

gboolean GtkWindowHost::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void GtkWindowHost::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWindowHost*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  // The open address carries a token: only the fact is printed.
  if (uri && same_origin(uri, self->options_.bridge_origin) && self->options_.print) {
    self->options_.print("KIVO window: page loaded");
  }
}

void GtkWindowHost::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
  auto* self = static_cast<GtkWindowHost*>(data);
  self->failure_ = reason == WEBKIT_WEB_PROCESS_CRASHED ? "the web view's process crashed"
                                                         : "the web view's process ended";
  if (self->window_) gtk_widget_destroy(self->window_);
}

gboolean GtkWindowHost::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkWindowHost*>(data);
  self->press_button_ = event->button;
  self->press_x_ = static_cast<gint>(event->x_root);
  self->press_y_ = static_cast<gint>(event->y_root);
  self->press_time_ = event->time;
  return FALSE;
}

gboolean GtkWindowHost::on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto* self = static_cast<GtkWindowHost*>(data);
  self->drag_x_ = x;
  self->drag_y_ = y;
  if (self->drag_inside_) self->report_drag({DragEvent::Kind::Over, {}, double(x), double(y)});
  return FALSE;  // the web view answers the drag itself
}

void GtkWindowHost::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  // GTK sends a leave just before a drop: report it only when no drop follows.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkWindowHost*>(data);
        if (!self->dropping_ && self->drag_inside_) {
          self->drag_inside_ = false;
          self->report_drag({DragEvent::Kind::Leave, {}, self->drag_x_, self->drag_y_});
        }
        return G_SOURCE_REMOVE;
      },
      data);
}

gboolean GtkWindowHost::on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto* self = static_cast<GtkWindowHost*>(data);
  self->dropping_ = true;
  self->drag_x_ = x;
  self->drag_y_ = y;
  return FALSE;  // the web view asks for the data; on_drag_data reports it
}

void GtkWindowHost::on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* selection, guint,
                                 guint, gpointer data) {
  auto* self = static_cast<GtkWindowHost*>(data);
  std::vector<std::string> paths = local_paths(selection);
  if (self->dropping_) {
    self->dropping_ = false;
    self->drag_inside_ = false;
    self->report_drag({DragEvent::Kind::Drop, paths.empty() ? self->drag_paths_ : paths, self->drag_x_,
                       self->drag_y_});
    self->drag_paths_.clear();
    return;
  }
  if (!self->drag_inside_ && !paths.empty()) {
    self->drag_inside_ = true;
    self->drag_paths_ = paths;
    self->report_drag({DragEvent::Kind::Enter, paths, double(x), double(y)});
  }
}

}  // namespace

kivo_lib::companions::WindowHost* create_gtk_window_host(std::string* error) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string named = display && *display ? std::string("DISPLAY=") + display
                                            : std::string("WAYLAND_DISPLAY=") + (wayland ? wayland : "");
    if (error) *error = "GTK cannot open the display (" + named + ")";
    return nullptr;
  }
  return new GtkWindowHost();
}

}  // namespace kivo_window
