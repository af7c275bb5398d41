// SPDX-License-Identifier: MIT
// The page bridge on WebKit: the door's messages to the command table and the updater, their answers, native
// events to the page, the page's own files, and the policy that keeps the view on the launcher's own page.
#include "shell/page_bridge_webkit.h"

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/dispatcher.h"
#include "shell/page_assets.h"
#include "shell/updates.h"

namespace shell {

namespace {

constexpr const char* handler_name = "brisvane";

// One pending answer to a page's message. It is sent on the main thread, exactly once.
class Answer {
 public:
  Answer(WebKitScriptMessageReply* reply, JSCContext* context)
      : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}
  // The last holder may be a worker thread (an async command's reply), but WebKit and JavaScriptCore objects
  // belong to the main thread: they are let go there.
  ~Answer() {
    on_main_thread([reply = m_reply, context = m_context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  void send(const core::Result<core::Json>& answer) {
    if (m_sent) return;
    m_sent = true;
    GObjectPtr<JSCValue> value(jsc_value_new_string(m_context, answer_text(answer).c_str()));
    webkit_script_message_reply_return_value(m_reply, value.get());
    if (on_sent) on_sent();
  }

  // Runs on the main thread once the answer has gone to the page.
  std::function<void()> on_sent;

 private:
  WebKitScriptMessageReply* m_reply;
  JSCContext* m_context;
  bool m_sent = false;
};

core::Result<core::Json> null_result(const core::Result<void>& outcome) {
  if (!outcome) return core::fail(outcome.error());
  return core::Json(nullptr);
}

}  // namespace

// Runs `task` on the main loop's thread: at once when called there, otherwise as soon as the loop gets to it.
void on_main_thread(std::function<void()> task) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

struct PageEvents::State {
  std::mutex mutex;
  std::deque<std::pair<std::string, std::string>> queue;  // name, payload as JSON text
  guint source = 0;               // the idle source that drains the queue, 0 when none
  WebKitWebView* view = nullptr;  // main thread only; null when there is no page
  bool dev_server = false;

  // Delivers everything queued so far, in order. Main thread.
  void drain() {
    std::deque<std::pair<std::string, std::string>> events;
    {
      std::lock_guard lock(mutex);
      events.swap(queue);
      source = 0;
    }
    if (view == nullptr) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || !is_own_page(uri, dev_server)) return;
    static constexpr const char* body =
        "window.dispatchEvent(new CustomEvent(\"brisvane-native-event\", "
        "{ detail: { name, payload: JSON.parse(payload) } }));";
    for (const auto& [name, payload] : events) {
      GVariantDict arguments;
      g_variant_dict_init(&arguments, nullptr);
      g_variant_dict_insert(&arguments, "name", "s", name.c_str());
      g_variant_dict_insert(&arguments, "payload", "s", payload.c_str());
      // Each call is one message to the web process, handled in the order sent, so the page sees the events
      // in emission order.
      webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_dict_end(&arguments), nullptr,
                                                     nullptr, nullptr, nullptr, nullptr);
    }
  }
};

PageEvents::PageEvents() : state(std::make_unique<State>()) {}

PageEvents::~PageEvents() {
  std::lock_guard lock(state->mutex);
  if (state->source != 0) g_source_remove(state->source);
}

void PageEvents::emit(std::string_view name, const core::Json& payload) {
  std::lock_guard lock(state->mutex);
  state->queue.emplace_back(std::string(name),
                            payload.dump(-1, ' ', true, core::Json::error_handler_t::replace));
  // One idle source drains the whole queue, so events keep their order whatever thread sent them.
  if (state->source == 0)
    state->source = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          static_cast<State*>(data)->drain();
          return G_SOURCE_REMOVE;
        },
        state.get(), nullptr);
}

namespace {

// Answers a call from any thread. Native events that thread emitted before are delivered first, so a page
// that stops listening when the call settles has seen every one of them.
void answer_later(PageHost& host, std::shared_ptr<Answer> answer, core::Result<core::Json> result) {
  on_main_thread([&host, answer = std::move(answer), result = std::move(result)] {
    host.window_setup().events.state->drain();
    answer->send(result);
  });
}

const char* call_kind_name(CallKind kind) {
  switch (kind) {
    case CallKind::invoke:
      return "invoke";
    case CallKind::check_update:
      return "checkUpdate";
    case CallKind::download_and_install:
      return "downloadAndInstall";
    case CallKind::relaunch:
      return "relaunch";
    case CallKind::exit:
      return "exit";
    case CallKind::open_url:
      return "openUrl";
  }
  return "unknown";
}

// One message from the page's door.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& launcher = *static_cast<PageHost*>(data);
  auto answer = std::make_shared<Answer>(reply, jsc_value_get_context(value));
  const char* uri = webkit_web_view_get_uri(launcher.web_view());
  if (uri == nullptr || !is_own_page(uri, launcher.serves_dev_server())) {
    answer->send(core::fail("the launcher answers only its own page"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer->send(core::fail("bridge message is not a string"));
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  auto call = parse_bridge_call(raw != nullptr ? raw : "");
  g_free(raw);
  if (!call) {
    answer->send(core::fail(call.error()));
    return TRUE;
  }

  if (launcher.run_options().on_answer)
    answer->on_sent = [&launcher, kind = call->kind, name = call->name] {
      launcher.run_options().on_answer(call_kind_name(kind), name);
    };

  core::Context& ctx = launcher.window_setup().ctx;
  switch (call->kind) {
    case CallKind::invoke: {
      // Sync commands answer here on the main thread; async ones answer from a worker, moved back here.
      const bool known = dispatch(ctx, command_table(), call->name, call->args,
                                  [&launcher, answer](core::Result<core::Json> result) {
                                    answer_later(launcher, answer, std::move(result));
                                  });
      if (!known) answer->send(core::fail("command " + call->name + " not found"));
      break;
    }
    case CallKind::check_update:
      ctx.pool.submit([&launcher, &ctx, answer] {
        answer_later(launcher, answer, launcher.window_setup().updates.check(ctx));
      });
      break;
    case CallKind::download_and_install:
      ctx.pool.submit([&launcher, &ctx, answer] {
        answer_later(launcher, answer,
                     null_result(launcher.window_setup().updates.download_and_install(ctx)));
      });
      break;
    case CallKind::relaunch: {
      auto started = launcher.window_setup().updates.restart(ctx, launcher.window_setup().arguments);
      answer->send(null_result(started));
      if (started) launcher.quit(0);
      break;
    }
    case CallKind::exit:
      answer->send(core::Json(nullptr));
      launcher.quit(call->exit_code);
      break;
    case CallKind::open_url: {
      auto allowed = check_openable_url(call->url);
      if (!allowed) {
        answer->send(core::fail(allowed.error()));
        break;
      }
      open_with_default_handler(call->url,
                                [answer](core::Result<void> opened) { answer->send(null_result(opened)); });
      break;
    }
  }
  return TRUE;
}

// Navigation stays on the launcher's own page; requests for a new window go to the default handler.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& launcher = *static_cast<PageHost*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second window ever opens; a link the user asked to open elsewhere goes to the default handler.
    if (webkit_navigation_action_is_user_gesture(action) && check_openable_url(target))
      open_with_default_handler(target, [](core::Result<void>) {});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_own_page(target, launcher.serves_dev_server()))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page asks for nothing beyond the bridge: notifications, location, media devices and the like are
// denied.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

// The embedded page's files, answered from the program itself.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The files exist only under the page's own origin, never under another host of the scheme.
  const bool own = uri != nullptr && is_own_page(uri, false);
  const PageFile* file = own && path != nullptr ? find_page_file(path) : nullptr;
  if (file == nullptr) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file at %s", path ? path : "(none)");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live in the program for its whole run, so the stream reads them in place.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file->bytes.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  const std::string media_type(file->media_type);
  webkit_uri_scheme_response_set_content_type(response.get(), media_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void deliver_events_to(PageEvents& events, WebKitWebView* view, bool dev_server) {
  events.state->view = view;
  events.state->dev_server = dev_server;
}

void connect_door(WebKitUserContentManager* content, PageHost& host) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::brisvane", G_CALLBACK(on_script_message),
                   &host);
}

void keep_to_own_page(WebKitWebView* view, PageHost& host) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &host);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &host);
}

}  // namespace shell
