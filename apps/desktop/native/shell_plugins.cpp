#include "native/shell_plugins.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "api/commands.hpp"
#include "shell/window_commands.hpp"
#include "shell/window_state.hpp"
#include "utils/json/writer.hpp"

namespace vantrel::app::native {

namespace {

namespace json = utils::json;

std::string json_text(const json::Value& value) {
  std::string out;
  json::Writer(out).value(value);
  return out;
}

std::string text_member(const json::Value& object, std::string_view key, std::string fallback = {}) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_string()) return fallback;
  return found->get<std::string>();
}

bool flag_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto found = object.find(std::string(key));
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The dialog calls carry their settings in "options", the message boxes at
// the top level.
const json::Value& options_of(const json::Value& args) {
  static const json::Value none = json::Value::object();
  if (!args.is_object()) return none;
  const auto found = args.find("options");
  return found != args.end() && found->is_object() ? *found : args;
}

// One answer, once: a dialog's response and its destruction both end here.
struct PendingAnswer {
  api::Responder answer;
  void send(api::Answer a) {
    if (answer) {
      auto once = std::move(answer);
      answer = nullptr;
      once(std::move(a));
    }
  }
};

void add_filters(GtkFileChooser* chooser, const json::Value& options) {
  const auto found = options.find("filters");
  if (found == options.end() || !found->is_array()) return;
  for (const auto& filter : *found) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, text_member(filter, "name", "Files").c_str());
    const auto extensions = filter.is_object() ? filter.find("extensions") : filter.end();
    if (filter.is_object() && extensions != filter.end() && extensions->is_array()) {
      for (const auto& extension : *extensions) {
        if (!extension.is_string()) continue;
        const std::string text = extension.get<std::string>();
        gtk_file_filter_add_pattern(gtk_filter, text == "*" ? "*" : ("*." + text).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

void file_dialog(GtkWindow* parent, bool save, const json::Value& args, api::Responder answer) {
  const json::Value& options = options_of(args);
  const bool directory = !save && flag_member(options, "directory");
  const bool multiple = !save && flag_member(options, "multiple");
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = text_member(options, "title", save ? "Save" : "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const std::string start = text_member(options, "defaultPath");
  if (!start.empty()) {
    if (save) {
      const std::filesystem::path path(start);
      if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else {
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    }
  }
  add_filters(chooser, options);
  auto* pending = new PendingAnswer{std::move(answer)};
  g_object_set_data_full(G_OBJECT(dialog), "vantrel-answer", pending,
                         [](gpointer data) { delete static_cast<PendingAnswer*>(data); });
  g_object_set_data(G_OBJECT(dialog), "vantrel-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer) {
                     auto* waiting = static_cast<PendingAnswer*>(g_object_get_data(G_OBJECT(self), "vantrel-answer"));
                     const bool many = g_object_get_data(G_OBJECT(self), "vantrel-multiple") != nullptr;
                     json::Value result;  // null: cancelled
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
                       json::Value paths = json::Value::array();
                       for (GSList* it = files; it != nullptr; it = it->next) {
                         paths.push_back(std::string(static_cast<const char*>(it->data)));
                       }
                       g_slist_free_full(files, g_free);
                       if (many) {
                         result = std::move(paths);
                       } else if (!paths.empty()) {
                         result = paths.front();
                       }
                     }
                     waiting->send(api::Answer::success(json_text(result)));
                     g_object_unref(self);
                   }),
                   nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

enum class Buttons { ok, ok_cancel, yes_no };

void message_dialog(GtkWindow* parent, Buttons buttons, const json::Value& args, api::Responder answer) {
  const std::string kind = text_member(args, "kind", "info");
  const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                              : kind == "error" ? GTK_MESSAGE_ERROR
                                                : (buttons == Buttons::ok ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION);
  // The texts are set as plain text, never as markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", text_member(args, "message").c_str());
  const std::string title = text_member(args, "title", "Vantrel");
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  switch (buttons) {
    case Buttons::ok:
      gtk_dialog_add_button(GTK_DIALOG(dialog), text_member(args, "okButtonLabel", "OK").c_str(), GTK_RESPONSE_OK);
      break;
    case Buttons::ok_cancel:
      gtk_dialog_add_button(GTK_DIALOG(dialog), text_member(args, "cancelButtonLabel", "Cancel").c_str(),
                            GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), text_member(args, "okButtonLabel", "OK").c_str(), GTK_RESPONSE_OK);
      break;
    case Buttons::yes_no:
      gtk_dialog_add_button(GTK_DIALOG(dialog), text_member(args, "noButtonLabel", "No").c_str(), GTK_RESPONSE_NO);
      gtk_dialog_add_button(GTK_DIALOG(dialog), text_member(args, "yesButtonLabel", "Yes").c_str(),
                            GTK_RESPONSE_YES);
      break;
  }
  auto* pending = new PendingAnswer{std::move(answer)};
  g_object_set_data_full(G_OBJECT(dialog), "vantrel-answer", pending, [](gpointer data) {
    auto* waiting = static_cast<PendingAnswer*>(data);
    // Destroyed without a choice (its parent went): a "no".
    waiting->send(api::Answer::success("false"));
    delete waiting;
  });
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer) {
                     auto* waiting = static_cast<PendingAnswer*>(g_object_get_data(G_OBJECT(self), "vantrel-answer"));
                     const bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
                     waiting->send(api::Answer::success(yes ? "true" : "false"));
                     gtk_widget_destroy(GTK_WIDGET(self));
                   }),
                   nullptr);
  gtk_widget_show(dialog);
}

void read_clipboard(api::Responder answer) {
  auto* pending = new PendingAnswer{std::move(answer)};
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      +[](GtkClipboard*, const gchar* text, gpointer data) {
        auto* waiting = static_cast<PendingAnswer*>(data);
        if (text == nullptr) {
          waiting->send(api::Answer::failure("The clipboard holds no text"));
        } else {
          waiting->send(api::Answer::success(json_text(json::Value(std::string(text)))));
        }
        delete waiting;
      },
      pending);
}

// The window a window action names ("label"), else the calling one.
std::string target_window(const json::Value& args, std::string_view caller) {
  return text_member(args, "label", std::string(caller));
}

}  // namespace

void ShellPlugins::set_current_link(std::string link) {
  std::lock_guard lock(mutex_);
  current_link_ = std::move(link);
}

std::optional<std::string> ShellPlugins::current_link() const {
  std::lock_guard lock(mutex_);
  return current_link_;
}

shell::PluginHandler ShellPlugins::handler() {
  return [this](std::string_view name, const json::Value& args, std::string_view window, api::Responder& answer) {
    static constexpr std::string_view kKnown[] = {
        "plugin:dialog|open",         "plugin:dialog|save",
        "plugin:dialog|ask",          "plugin:dialog|confirm",
        "plugin:dialog|message",      "plugin:clipboard-manager|read_text",
        "plugin:opener|open_url",     "plugin:deep-link|get_current",
        "plugin:window-state|save_window_state", "plugin:window-state|restore_state"};
    bool known = shell::is_window_command(name);
    for (const std::string_view k : kKnown) known = known || k == name;
    if (!known) return false;
    // Answered without the main thread: it may be busy with a dialog's
    // start, and these hold no window state.
    if (name == "plugin:deep-link|get_current") {
      const auto link = current_link();
      answer(api::Answer::success(link ? json_text(json::Value::array({*link})) : "null"));
      return true;
    }
    if (name == "plugin:opener|open_url") {
      const std::string url = text_member(args, "url");
      auto opened = shell_.open_url(url);
      answer(opened ? api::Answer::success("null") : api::Answer::failure(std::move(opened.error())));
      return true;
    }
    on_main_thread([this, name = std::string(name), args, window = std::string(window),
                    answer = std::make_shared<api::Responder>(std::move(answer))]() mutable {
      call(std::move(name), std::move(args), std::move(window), std::move(*answer));
    });
    return true;
  };
}

void ShellPlugins::call(std::string name, json::Value args, std::string window, api::Responder answer) {
  GtkWindow* parent = shell_.gtk_window(window);
  if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
    file_dialog(parent, name == "plugin:dialog|save", args, std::move(answer));
  } else if (name == "plugin:dialog|ask") {
    message_dialog(parent, Buttons::yes_no, args, std::move(answer));
  } else if (name == "plugin:dialog|confirm") {
    message_dialog(parent, Buttons::ok_cancel, args, std::move(answer));
  } else if (name == "plugin:dialog|message") {
    message_dialog(parent, Buttons::ok, args, std::move(answer));
  } else if (name == "plugin:clipboard-manager|read_text") {
    read_clipboard(std::move(answer));
  } else if (name == "plugin:window-state|save_window_state") {
    shell_.save_window_states(shell::window_state_flags_of(args));
    answer(api::Answer::success("null"));
  } else if (name == "plugin:window-state|restore_state") {
    shell_.restore_window_state(target_window(args, window), shell::window_state_flags_of(args));
    answer(api::Answer::success("null"));
  } else if (auto done = shell::call_window_command(shell_, name, args, window)) {
    answer(std::move(*done));
  } else {
    answer(api::Answer::failure(api::command_not_found_text(name)));
  }
}

}  // namespace vantrel::app::native
