#include "app/handlers/network_render.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "app/bridge/local_file_scope.h"
#include "app/handlers/service_answers.h"
#include "core/network_render/api_config.h"
#include "platform/files/regular_file.h"
#include "platform/json/format.h"
#include "service-client/apis/file_names.h"
#include "service-client/apis/network_render_api.h"

namespace kivo_lib::handlers::network_render {

namespace apis = kivo_art::apis;
namespace nr_api = kivo_art::apis::network_render_api;
using apis::file_transfer::SourceSlot;
using kivo_core::network_render::api_config;

namespace {

// A source that would fail its upload: refused before anything is sent.
kivo::Status check_source(const std::string& path) {
  if (!apis::last_path_component(path)) return kivo::make_error("the image-to-image source " + path + " names no file");
  const auto opened = kivo::files::open_regular_file(path);
  if (opened.wrong_kind) return kivo::make_error("the image-to-image source " + path + " is not a file");
  if (!opened.ok()) {
    return kivo::make_error("the image-to-image source " + path + " cannot be read: " + std::strerror(opened.error));
  }
  ::close(opened.fd);
  return kivo::Status::success();
}

// A source the page could not load is not uploaded either: the app folder
// and the files the user picked. Without a bridge, the app folder's part.
kivo::Status check_in_scope(const commands::FileScope& scope, const std::string& path) {
  std::optional<bool> admitted = scope.admits(path);
  if (!admitted) {
    static const bridge::PickedFiles none;
    admitted = bridge::LocalFileScope(kivo_core::db::app_dir(), none).open(path).has_value();
  }
  if (*admitted) return kivo::Status::success();
  return kivo::make_error("the image-to-image source " + path +
                          " is neither in the app folder nor a file picked in the window");
}

bool given(const std::optional<std::string>& source) { return source && !source->empty(); }

}  // namespace

kivo::Status upload_network_render_image(const apis::Configuration& config, SourceSlot slot,
                                         const std::string& network_render_id, const std::string& path) {
  const auto file_name = apis::last_path_component(path);
  std::cout << "path buf filename: " << file_name.value_or("") << std::endl;
  std::cout << "image source name: " << apis::safe_file_name(file_name.value_or("")).value_or("") << std::endl;
  auto reply = apis::file_transfer::upload_network_render_image(config, network_render_id, path, slot);
  if (reply.ok()) {
    std::cout << "resp UploadReply { url: " << kivo::json::debug_quoted(reply->url) << ", status: " << reply->status
              << " }" << std::endl;
    std::cout << "status " << reply->status << std::endl;
    std::cout << "content " << kivo::json::debug_quoted(reply->content) << std::endl;
    return kivo::Status::success();
  }
  if (const auto* response = reply.error().response()) {
    std::cout << "status " << response->status << std::endl;
    std::cout << "content " << kivo::json::debug_quoted(response->content) << std::endl;
  }
  return kivo::make_error(reply.error().to_string());
}

kivo::Result<std::string> network_render_create(const DbHandle& db, const models::CreateNetworkRender& input,
                                                const commands::FileScope& scope) {
  const models::Render& render = input.render;
  for (const auto* source : {&render.img2img, &render.img2img2}) {
    if (!given(*source)) continue;
    // Scope first: a path outside it gets one answer whether or not a file
    // is there, so the page learns nothing of files it may not read.
    auto in_scope = check_in_scope(scope, **source);
    if (!in_scope) return kivo::Error{in_scope.error()};
    auto readable = check_source(**source);
    if (!readable) return kivo::Error{readable.error()};
  }
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  auto created = nr_api::network_render_post(*config, input);
  if (!created.ok()) return kivo::Error{created.error().to_string()};
  const models::NetworkRender& nr = created.value();

  const std::pair<SourceSlot, const std::optional<std::string>*> sources[] = {{SourceSlot::First, &render.img2img},
                                                                              {SourceSlot::Second, &render.img2img2}};
  for (const auto& [slot, source] : sources) {
    if (!given(*source)) continue;
    auto sent = upload_network_render_image(*config, slot, nr.id, **source);
    if (!sent) {
      // A network render without its source would render the wrong picture.
      auto removed = nr_api::network_renders_id_delete(*config, nr.id);
      if (!removed.ok()) {
        std::cout << "network render " << kivo::json::debug_quoted(nr.id) << " not removed "
                  << removed.error().debug_string() << std::endl;
      }
      return kivo::Error{"the image-to-image source upload failed: " + sent.error()};
    }
  }
  return models::to_json(nr);
}

kivo::Result<std::string> network_render_get_by_id(const DbHandle& db, const std::string& id) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  return answer_record(nr_api::network_renders_id_get(*config, id));
}

kivo::Result<std::string> network_render_get_all(const DbHandle& db, const apis::ListQuery& query) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  return answer_list(nr_api::network_renders_get(*config, query));
}

kivo::Result<std::string> network_render_get_all_ids(const DbHandle& db, const apis::IdsQuery& query) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  return answer(nr_api::network_render_ids_get(*config, query), [](const std::vector<std::string>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) out.push_back(',');
      kivo::json::append_string(out, ids[i]);
    }
    return out + "]";
  });
}

kivo::Result<std::string> network_render_update(const DbHandle& db, const std::string& id,
                                                const models::UpdateNetworkRender& input) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  return answer_null(nr_api::network_renders_id_put(*config, id, input));
}

kivo::Result<std::string> network_render_delete(const DbHandle& db, const std::string& id) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  return answer_null(nr_api::network_renders_id_delete(*config, id));
}

void register_network_render_commands(commands::CommandTable& table) {
  namespace p = commands::param;
  namespace kj = kivo::json;
  using kj::Text;
  table.add("network_render_create",
            commands::bind_handler([](DbHandle db, models::CreateNetworkRender input,
                                      commands::FileScope scope) { return network_render_create(db, input, scope); },
                                   p::system_db(), param::service_record<models::CreateNetworkRender>("input"),
                                   p::file_scope()));
  table.add("network_render_update",
            commands::bind_handler([](DbHandle db, std::string id,
                                      models::UpdateNetworkRender input) { return network_render_update(db, id, input); },
                                   p::system_db(), p::arg<Text>("id"),
                                   param::service_record<models::UpdateNetworkRender>("input")));
  table.add("network_render_get_by_id",
            commands::bind_handler([](DbHandle db, std::string id) { return network_render_get_by_id(db, id); },
                                   p::system_db(), p::arg<Text>("id")));
  table.add("network_render_get_all",
            commands::bind_handler([](DbHandle db, apis::ListQuery q) { return network_render_get_all(db, q); },
                                   p::system_db(), param::list_query()));
  auto ids_query = [](const commands::Invocation& in) -> kivo::Result<apis::IdsQuery> {
    auto base = param::list_query(false, false)(in);
    if (!base) return kivo::Error{base.error()};
    apis::IdsQuery q;
    q.limit = base->limit;
    q.offset = base->offset;
    q.sort_field = base->sort_field;
    q.sort_direction = base->sort_direction;
    auto searches = in.optional_arg<kj::List<Text>>("searches");
    if (!searches) return kivo::Error{searches.error()};
    q.searches = *searches;
    auto fields = in.optional_arg<kj::List<Text>>("searchFields");
    if (!fields) return kivo::Error{fields.error()};
    q.search_fields = *fields;
    return q;
  };
  table.add("network_render_get_all_ids",
            commands::bind_handler([](DbHandle db, apis::IdsQuery q) { return network_render_get_all_ids(db, q); },
                                   p::system_db(), ids_query));
  table.add("network_render_delete",
            commands::bind_handler([](DbHandle db, std::string id) { return network_render_delete(db, id); },
                                   p::system_db(), p::arg<Text>("id")));
}

}  // namespace kivo_lib::handlers::network_render
