// A GTK module the window tests load into kivo (GTK3_MODULES) to act in the
// window's own page and measure from inside it: the test's script runs in
// the page's main frame before any of the page's own scripts, so it sees the
// page's requests from the first, and its clicks are on the page's controls.
//
// KIVO_TEST_PAGE_SCRIPT: a JavaScript file, injected into every document of
//   the main frame at its start, in the page's own script world.
// KIVO_TEST_PAGE_REPORT: a file that gets one line per
//   window.webkit.messageHandlers.kivoTest.postMessage(value) of the script
//   (a string as it is, anything else as JSON).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kHandler = "kivoTest";

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  const char* file = std::getenv("KIVO_TEST_PAGE_REPORT");
  if (!file || !*file) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  std::ofstream(file, std::ios::app) << (text ? text : "null") << "\n";
  g_free(text);
}

// The view is put into its window before it loads the page: its scripts are
// in place before the page's first document starts.
gboolean on_parent_set(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!WEBKIT_IS_WEB_VIEW(object) || g_object_get_data(object, "kivo-test-driven")) return TRUE;
  g_object_set_data(object, "kivo-test-driven", GINT_TO_POINTER(1));
  const char* path = std::getenv("KIVO_TEST_PAGE_SCRIPT");
  std::ifstream in(path ? path : "");
  std::stringstream script;
  script << in.rdbuf();
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(object));
  g_signal_connect(manager, (std::string("script-message-received::") + kHandler).c_str(), G_CALLBACK(on_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, kHandler);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  return TRUE;  // stay hooked
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  g_type_class_ref(GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(g_signal_lookup("parent-set", GTK_TYPE_WIDGET), 0, on_parent_set, nullptr, nullptr);
}
