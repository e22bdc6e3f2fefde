#include "app/companions/companion_commands.h"

#include <algorithm>
#include <iostream>

#include "app/companions/desktop_entry.h"
#include "app/companions/process_control.h"
#include "app/companions/shell_open.h"
#include "platform/json/bounded_parse.h"
#include "platform/json/record.h"

namespace kivo_lib::companions {
namespace {

using kivo_lib::commands::Invocation;
using Answer = kivo::Result<std::string>;

const nlohmann::json* optional_key(const Invocation& in, std::string_view key) {
  auto node = in.find(key, true);
  return node ? *node : nullptr;
}

// Window commands name their window; this program has only "main".
kivo::Status main_window_only(const Invocation& in) {
  const nlohmann::json* label = optional_key(in, "label");
  if (label && (!label->is_string() || label->get<std::string>() != "main")) {
    return kivo::make_error("window not found");
  }
  return {};
}

Answer status_answer(const kivo::Status& status) {
  if (!status) return kivo::Error{status.error()};
  return std::string("null");
}

std::string drag_payload(const DragEvent& event) {
  nlohmann::json payload;
  payload["paths"] = event.paths;
  payload["position"] = {{"x", event.x}, {"y", event.y}};
  return payload.dump();
}

}  // namespace

std::string no_window_text(std::string_view why) { return "The window is not available: " + std::string(why); }

void register_companion_commands(kivo_lib::bridge::BridgeServer& bridge, Companions& companions) {
  auto& table = bridge.framework_commands();
  Companions* c = &companions;

  auto window_command = [c](auto act) {
    return [c, act](const Invocation& in) -> Answer {
      if (auto ok = main_window_only(in); !ok) return kivo::Error{ok.error()};
      if (!c->window) return kivo::Error{no_window_text(c->no_window_reason)};
      return act(*c->window);
    };
  };
  table.add("plugin:window|close", window_command([](WindowControl& w) { return status_answer(w.close()); }));
  table.add("plugin:window|minimize", window_command([](WindowControl& w) { return status_answer(w.minimize()); }));
  for (const char* key : {"plugin:window|toggle_maximize", "plugin:window|internal_toggle_maximize"}) {
    table.add(key, window_command([](WindowControl& w) { return status_answer(w.toggle_maximize()); }));
  }
  table.add("plugin:window|start_dragging",
            window_command([](WindowControl& w) { return status_answer(w.start_dragging()); }));
  table.add("plugin:window|is_maximized", window_command([](WindowControl& w) -> Answer {
              auto maximized = w.is_maximized();
              if (!maximized) return kivo::Error{maximized.error()};
              return std::string(*maximized ? "true" : "false");
            }));
  table.add("plugin:window|title", window_command([](WindowControl& w) -> Answer {
              auto title = w.title();
              if (!title) return kivo::Error{title.error()};
              return nlohmann::json(*title).dump();
            }));

  table.add("plugin:deep-link|get_current",
            [c](const Invocation&) -> Answer { return c->deep_links.current_json(); });
  auto scheme_command = [](auto act) {
    return [act](const Invocation& in) -> Answer {
      auto protocol = in.arg<kivo::json::Text>("protocol");
      if (!protocol) return kivo::Error{protocol.error()};
      if (*protocol != "kivo") return kivo::Error{"Only the kivo scheme belongs to this program"};
      return act();
    };
  };
  table.add("plugin:deep-link|is_registered", scheme_command([]() -> Answer {
              return std::string(deep_link_registered(program_path().string()) ? "true" : "false");
            }));
  table.add("plugin:deep-link|register", scheme_command([]() -> Answer {
              auto registered = register_deep_link_handler(program_path().string());
              if (!registered) return kivo::Error{registered.error()};
              return std::string("null");
            }));
  table.add("plugin:deep-link|unregister",
            scheme_command([]() -> Answer { return status_answer(unregister_deep_link_handler()); }));

  kivo_lib::bridge::PickedFiles* picked = &bridge.picked_files();
  table.add("plugin:dialog|open", [c, picked](const Invocation& in) -> Answer {
    const nlohmann::json* options = optional_key(in, "options");
    const nlohmann::json given = options && options->is_object() ? *options : nlohmann::json::object();
    if (!c->window) return kivo::Error{no_window_text(c->no_window_reason)};
    auto chosen = c->window->open_dialog(given);
    if (!chosen) return kivo::Error{chosen.error()};
    if (chosen->is_string()) picked->remember(chosen->get<std::string>());
    if (chosen->is_array()) {
      for (const auto& path : *chosen) {
        if (path.is_string()) picked->remember(path.get<std::string>());
      }
    }
    return chosen->dump();
  });

  table.add("plugin:process|exit", [](const Invocation& in) -> Answer {
    const nlohmann::json* code = optional_key(in, "code");
    exit_process(code && code->is_number_integer() ? code->get<int>() : 0);
  });
  // Answered before the restart goes ahead, so that the page has its answer
  // and no browser sends the request again to the next image. The page names
  // the launch it asks to end: a request that reaches the next image (sent
  // again after the old one stopped taking commands) starts no second one.
  kivo_lib::bridge::BridgeServer* server = &bridge;
  table.add("plugin:process|restart", [server](const Invocation& in) -> Answer {
    if (program_path().empty() || launch_arguments().empty()) return kivo::Error{"The program's launch is unknown"};
    const nlohmann::json* launch = optional_key(in, "launch");
    if (launch && !launch->is_null() && !launch->is_string()) return kivo::Error{"launch: expected a string"};
    if (launch && launch->is_string() && launch->get<std::string>() != server->launch_id()) {
      return std::string(R"({"restarting":false,"relaunched":true})");
    }
    const bool waits = begin_restart();
    // What the restart waits for besides the render: every command under
    // way but this one.
    std::vector<std::string> commands = server->commands_a_relaunch_waits_for();
    if (auto own = std::find(commands.begin(), commands.end(), "plugin:process|restart"); own != commands.end()) {
      commands.erase(own);
    }
    // Every page shows that a relaunch waits, not only the one that asked.
    server->events().emit(kivo_lib::bridge::kRestartWaitingEvent,
                          nlohmann::json{{"render", waits}, {"commands", commands}}.dump());
    return nlohmann::json{{"restarting", true}, {"waits_for_render", waits}, {"waits_for_commands", commands}}.dump();
  });

  table.add("plugin:shell|open", [](const Invocation& in) -> Answer {
    auto path = in.arg<kivo::json::Text>("path");
    if (!path) return kivo::Error{path.error()};
    const nlohmann::json* with = optional_key(in, "with");
    if (with) return kivo::Error{"Links open only with the desktop's default program"};
    return status_answer(shell_open(*path));
  });

  table.add("plugin:updater|check", [c](const Invocation&) -> Answer {
    Updater updater(c->updater);
    auto offer = updater.check();
    if (!offer) return kivo::Error{offer.error()};
    if (!offer->has_value()) return std::string("null");
    std::lock_guard lock(c->offers_mu);
    const uint64_t rid = c->next_offer++;
    const UpdateOffer& found = **offer;
    nlohmann::json answer = {{"rid", rid},
                             {"currentVersion", c->updater.current_version},
                             {"version", found.version},
                             {"date", found.pub_date},
                             {"body", found.notes},
                             {"rawJson", kivo::json::parse_bounded_or_discarded(found.raw_json)}};
    c->offers[rid] = found;
    return answer.dump();
  });
  table.add("plugin:updater|download_and_install", [c](const Invocation& in) -> Answer {
    auto channel = in.channel("onEvent");
    if (!channel) return kivo::Error{channel.error()};
    auto rid = in.arg<kivo::json::U64>("rid");
    if (!rid) return kivo::Error{rid.error()};
    UpdateOffer offer;
    {
      std::lock_guard lock(c->offers_mu);
      auto it = c->offers.find(*rid);
      if (it == c->offers.end()) return kivo::Error{"resource id " + std::to_string(*rid) + " is invalid"};
      offer = it->second;
    }
    auto held = try_begin_update();
    if (!held) return kivo::Error{"An update is already running"};
    Updater updater(c->updater);
    bool started = false;
    auto package = updater.download(
        offer,
        [&](uint64_t length, std::optional<uint64_t> total) {
          if (!started) {
            started = true;
            nlohmann::json data = nlohmann::json::object();
            if (total) data["contentLength"] = *total;
            channel->send(nlohmann::json{{"event", "Started"}, {"data", data}}.dump());
          }
          channel->send(nlohmann::json{{"event", "Progress"}, {"data", {{"chunkLength", length}}}}.dump());
        },
        [&] {
          if (!started) {
            started = true;
            channel->send(nlohmann::json{{"event", "Started"}, {"data", nlohmann::json::object()}}.dump());
          }
          channel->send(nlohmann::json{{"event", "Finished"}}.dump());
        });
    if (!package) return kivo::Error{package.error()};
    if (auto installed = updater.install(*package, program_path()); !installed) {
      return kivo::Error{installed.error()};
    }
    std::cout << "update installed" << std::endl;
    return std::string("null");
  });
}

void deliver_deep_links(kivo_lib::bridge::BridgeServer& bridge, Companions& companions,
                        const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  companions.deep_links.set(urls);
  const std::string payload = urls_json(urls);
  // The listener's part: one line per batch.
  if (auto line = deep_link_line(payload)) std::cout << *line << std::endl;
  bridge.events().emit(kDeepLinkEvent, payload);
}

void deliver_drag_event(kivo_lib::bridge::BridgeServer& bridge, const DragEvent& event) {
  switch (event.kind) {
    case DragEvent::Kind::Enter:
      bridge.events().emit(kDragEnterEvent, drag_payload(event));
      break;
    case DragEvent::Kind::Over:
      bridge.events().emit(kDragOverEvent, drag_payload(event));
      break;
    case DragEvent::Kind::Drop:
      for (const std::string& path : event.paths) bridge.picked_files().remember(path);
      bridge.events().emit(kDragDropEvent, drag_payload(event));
      break;
    case DragEvent::Kind::Leave:
      bridge.events().emit(kDragLeaveEvent, "null");
      break;
  }
}

}  // namespace kivo_lib::companions
