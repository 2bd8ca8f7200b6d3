#include "host/window.hpp"

#include <algorithm>
#include <string>

#include "common/player_text.hpp"
#include "host/bench_probe.hpp"
#include "host/page_origin.hpp"
#include "host/page_scripts.hpp"
#include "host/renderer.hpp"
#include "host/uri_scheme.hpp"
#include "host/window_activity.hpp"
#include "host/window_geometry.hpp"

namespace murvek::host {

namespace {

#ifdef MURVEK_AUTOMATION
// Set by create_host_window and handed to an automation session that asks for a view, so the
// session drives the launcher's own window.
WebKitWebView* g_automation_view = nullptr;

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  return g_automation_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "murvek-launcher");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}
#endif

// One context per process: the page scheme can be registered only once.
WebKitWebContext* shared_context() {
  // The static initialiser runs once, so the scheme is registered once however often a view asks
  // for the context, which is kept until the process ends.
  static WebKitWebContext* context = [] {
    WebKitWebContext* c = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(c, kPageScheme, serve_page_request, nullptr, nullptr);
#ifdef MURVEK_AUTOMATION
    webkit_web_context_set_automation_allowed(c, TRUE);
    g_signal_connect(c, "automation-started", G_CALLBACK(on_automation_started), nullptr);
#endif
    return c;
  }();
  return context;
}

// The window never leaves the launcher's own pages, whatever asks for it (a script, a link, a
// dropped URL; about: and data: included); new windows are never opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Returning TRUE tells WebKit that the decision has been made here; FALSE at the end leaves it
  // to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!is_own_page(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Returning no view makes WebKit drop the request, for instance one from window.open().
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// An application, not a browser: no Back, Forward, Reload or any other browser menu.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // TRUE keeps WebKit from showing its menu.
  return TRUE;
}

// alert() and confirm() as native message dialogs.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  // FALSE leaves the other kinds, such as prompt(), to WebKit's own dialogs.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // The message is passed through "%s" because the page chooses its text, and a percent sign in it
  // must not be read as a format.
  GtkWidget* box = gtk_message_dialog_new(
      GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, GTK_DIALOG_MODAL,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  // Runs a nested main loop until the user answers, so other main-loop work can run before this
  // returns.
  gint response = gtk_dialog_run(GTK_DIALOG(box));
  // Anything but OK, including closing the dialog, counts as not confirmed.
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  gtk_widget_destroy(box);
  return TRUE;
}

// A null world means the page's main world. Scripts run at document start, so the bridge exists
// before the page's own code, and in the top frame only. The allow list limits them to addresses
// under kPageAddress.
void add_script(WebKitUserContentManager* ucm, const char* source, const char* world) {
  static const std::string own_pages = std::string(kPageAddress) + "*";
  const char* const allow_list[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               allow_list, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                     nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  // The manager holds its own reference, so this one can go.
  webkit_user_script_unref(script);
}

// A crashed web process leaves the view on its last frame. The page is loaded again and rebuilds
// its state from the commands. One that keeps crashing is not reloaded at once a fourth time:
// the window says so, and reloads when the player asks or once the minute is over.
constexpr int kMaxReloads = 3;
constexpr gint64 kCrashPeriod = 60 * G_USEC_PER_SEC;
constexpr int kReloadNow = 1;

struct Crashes {
  WebKitWebView* view = nullptr;
  gint64 since = 0;
  int count = 0;
  GtkWidget* notice = nullptr;  // the message, while it is shown
  guint later = 0;              // the reload at the end of the minute, while it is due

  ~Crashes() {
    if (later) g_source_remove(later);
    if (notice) gtk_widget_destroy(notice);
  }
};

void reload_now(Crashes* crashes) {
  if (crashes->later) g_source_remove(crashes->later);
  crashes->later = 0;
  if (crashes->notice) gtk_widget_destroy(crashes->notice);
  webkit_web_view_reload(crashes->view);
}

void on_crash_notice_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* crashes = static_cast<Crashes*>(data);
  if (response == kReloadNow) {
    reload_now(crashes);
  } else if (response == GTK_RESPONSE_CLOSE) {
    gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(crashes->view)));
  } else {
    // Dismissed: the reload at the end of the minute still comes.
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }
}

void show_crash_notice(Crashes* crashes) {
  if (crashes->notice) return;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(crashes->view));
  GtkWidget* notice =
      gtk_message_dialog_new(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
                             GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                             "%s", std::string(notice_text(NoticeKind::crash_title)).c_str());
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(notice), "%s", std::string(notice_text(NoticeKind::crash_body)).c_str());
  gtk_dialog_add_buttons(
      GTK_DIALOG(notice), std::string(notice_text(NoticeKind::crash_close)).c_str(),
      GTK_RESPONSE_CLOSE, std::string(notice_text(NoticeKind::crash_reload)).c_str(), kReloadNow,
      nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(notice), kReloadNow);
  crashes->notice = notice;
  g_signal_connect(notice, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Crashes*>(data)->notice = nullptr;
                   }),
                   crashes);
  g_signal_connect(notice, "response", G_CALLBACK(on_crash_notice_response), crashes);
  gtk_widget_show_all(notice);
}

void reload_after_crash(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* crashes = static_cast<Crashes*>(g_object_get_data(G_OBJECT(view), "murvek-crashes"));
  if (!crashes) {
    crashes = new Crashes;
    crashes->view = view;
    g_object_set_data_full(G_OBJECT(view), "murvek-crashes", crashes,
                           [](gpointer p) { delete static_cast<Crashes*>(p); });
  }
  const gint64 now = g_get_monotonic_time();
  if (crashes->count == 0 || now - crashes->since > kCrashPeriod) {
    crashes->since = now;
    crashes->count = 0;
  }
  if (++crashes->count <= kMaxReloads) {
    webkit_web_view_reload(view);
    return;
  }
  show_crash_notice(crashes);
  if (!crashes->later) {
    const gint64 left_ms = std::max<gint64>(0, crashes->since + kCrashPeriod - now) / 1000;
    crashes->later = g_timeout_add(
        static_cast<guint>(left_ms) + 1,
        +[](gpointer data) {
          auto* c = static_cast<Crashes*>(data);
          c->later = 0;
          reload_now(c);
          return G_SOURCE_REMOVE;
        },
        crashes);
  }
}

// Allocated for the "destroy" handler, which deletes it. Its shared pointer keeps the bridge alive
// until the window goes.
struct DestroyState {
  std::shared_ptr<Bridge> bridge;
  std::function<void()> on_destroy;
};

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<DestroyState*>(data);
  // Detaching comes first because on_destroy may not return: the callback that run() passes ends
  // the process.
  state->bridge->detach();
  if (state->on_destroy) state->on_destroy();
  delete state;
}

}  // namespace

HostWindow create_host_window(const WindowRecord& record, BridgeOptions options,
                              std::function<void()> on_destroy) {
  // The record's label replaces any label the caller put into the options.
  options.window_label = record.label;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  add_script(ucm, kBridgeScript, nullptr);
  add_script(ucm, kBridgeRelayScript, kBridgeWorld);
  add_script(ucm, link_script().c_str(), nullptr);
  attach_bench_probe(ucm);

  bool automation = false;
#ifdef MURVEK_AUTOMATION
  automation = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
#endif
  // These three properties can be set only while the view is being constructed, hence g_object_new
  // with all of them at once.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared_context(),
                                            "user-content-manager", ucm,
                                            "is-controlled-by-automation", automation, nullptr));
  // The view keeps the manager alive from here on, and the bridge gets it back from the view
  // below.
  g_object_unref(ucm);
#ifdef MURVEK_AUTOMATION
  g_automation_view = view;
#endif
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(reload_after_crash), nullptr);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, record.title.c_str());
  apply_window_size(window, record);
  gtk_window_set_resizable(window, record.resizable);
  if (record.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  apply_window_icons(window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // The relay script looks up its message handler as soon as a document starts, so the bridge is
  // attached before the load. The options are moved away here and must not be used afterwards.
  HostWindow host{window, view,
                  Bridge::attach(std::move(options), window, view,
                                 webkit_web_view_get_user_content_manager(view))};
  // Copies the shared pointer, so the returned HostWindow and the destroy handler both own the
  // bridge.
  auto* destroy_state = new DestroyState{host.bridge, std::move(on_destroy)};
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), destroy_state);
  // When the page closes itself, the whole window is destroyed, which leads to on_window_destroy
  // as a user's closing does.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                     gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                   }),
                   nullptr);
  // Drawing settings and the page's view of who is looking, both before the page loads.
  apply_renderer_policy(webkit_web_view_get_settings(view),
                        gtk_widget_get_display(GTK_WIDGET(view)));
  follow_window_activity(window, view);
  // This load passes through on_decide_policy as well, so the record's address has to begin with
  // kPageAddress or nothing would appear.
  webkit_web_view_load_uri(view, record.url.c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return host;
}

}  // namespace murvek::host
