#include "app/handlers/user.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/handlers/service_answers.h"
#include "app/network_render/retrieved_files.h"
#include "app/network_render/source_images.h"
#include "core/db/db_system.h"
#include "core/network_render/api_config.h"
#include "platform/json/format.h"
#include "platform/text/utf8_coding.h"
#include "platform/tokenizer/unicode_text.h"
#include "service-client/apis/user_api.h"

namespace kivo_lib::handlers::user {

namespace apis = kivo_art::apis;
namespace user_api = kivo_art::apis::user_api;
using kivo_core::network_render::api_config;

namespace {

// The payment lines: the reply's diagnostic form masks every client secret.
template <class R, class T>
kivo::Result<std::string> payment_answer(const apis::ApiResult<R, T>& result) {
  if (result.ok()) {
    if constexpr (requires { kivo_art::models::debug_string(result.value()); }) {
      std::cout << kivo_art::models::debug_string(result.value()) << std::endl;
    }
    return kivo_art::models::to_json(result.value());
  }
  std::cout << result.error().debug_string() << std::endl;
  std::cout << "** STRING " << kivo::json::debug_quoted(result.error().to_string()) << std::endl;
  return kivo::Error{result.error().to_string()};
}

std::string bytes_as_json(const std::string& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

// The characters JavaScript's String.prototype.trim removes.
bool trimmed_by_page(uint32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
         c == 0xFEFF;
}

}  // namespace

std::string account_address(std::string_view typed) {
  if (!kivo::text::is_valid_utf8(typed)) {
    // Not text the page could have sent: only ASCII is folded.
    std::string out(typed);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
  }
  size_t first_kept = std::string_view::npos;
  size_t last_kept_end = 0;
  for (size_t pos = 0; pos < typed.size();) {
    const size_t at = pos;
    const uint32_t c = kivo::tokenizer::decode_utf8(typed, pos);
    if (!trimmed_by_page(c)) {
      if (first_kept == std::string_view::npos) first_kept = at;
      last_kept_end = pos;
    }
  }
  if (first_kept == std::string_view::npos) return "";
  return kivo::tokenizer::to_lowercase(typed.substr(first_kept, last_kept_end - first_kept));
}

kivo::Status do_api_login(const DbHandle& db, const models::ApiLoginRequest& typed) {
  models::ApiLoginRequest request = typed;
  request.email = account_address(typed.email);
  const apis::Configuration config = apis::Configuration::create();
  auto reply = user_api::api_login_post(config, request);
  if (!reply.ok()) return kivo::make_error(reply.error().to_string());
  std::string old_line;
  std::string new_line;
  auto stored = kivo_core::db_system::update_settings_with(db, [&](kivo_core::entities::KivoSettings& s) {
    old_line = s.debug_string();
    s.rerorez_settings.api_key = reply->token;
    new_line = s.debug_string();
    return true;
  });
  if (!stored) return kivo::make_error(stored.error());
  std::cout << "old kivo settings " << old_line << std::endl;
  std::cout << "new kivo settings " << new_line << std::endl;
  return kivo::Status::success();
}

kivo::Result<std::string> api_login(const DbHandle& db, const models::ApiLoginRequest& input) {
  auto done = do_api_login(db, input);
  if (!done) return kivo::Error{done.error()};
  return kJsonNull;
}

kivo::Result<std::string> api_logout(const DbHandle& db) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  // Logged out here whatever the service answers.
  kivo_core::db_system::logout_kivo_art_settings(db);
  return answer_null(user_api::logout_post(*config));
}

kivo::Result<std::string> api_register(const models::RegisterUser& typed) {
  models::RegisterUser input = typed;
  input.email = account_address(typed.email);
  auto created = user_api::register_post(apis::Configuration::create(), input);
  if (created.ok()) std::cout << models::debug_string(created.value()) << std::endl;
  return answer_record(created);
}

kivo::Result<std::string> request_reset_password(const DbHandle& db, const models::UserRequestPasswordReset& typed) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  models::UserRequestPasswordReset input{account_address(typed.email)};
  return answer_null(user_api::password_reset_post(*config, input));
}

kivo::Result<std::string> set_password(const DbHandle& db, const models::UserActivatePasswordReset& input) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  return answer_null(user_api::password_set_post(*config, input));
}

kivo::Result<std::string> api_get_me(const DbHandle& db) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  return answer_record(user_api::api_me_get(*config));
}

kivo::Result<std::string> api_update_me(const DbHandle& db, const models::UpdateUser& input) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  auto updated = user_api::api_me_update_post(*config, input);
  if (updated.ok()) std::cout << models::debug_string(updated.value()) << std::endl;
  return answer_record(updated);
}

kivo::Result<std::string> api_get_user_by_id(const DbHandle& db, const std::string& id) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  return answer_record(user_api::users_id_get(*config, id));
}

kivo::Result<std::string> api_get_profile_image(const DbHandle& db, const std::string& id) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  const std::string app_dir = kivo_core::db::app_dir();
  const network_render::StagingFolder staging(app_dir);
  if (staging.path().empty()) return kivo::Error{"cannot create a download folder in temp"};

  auto image = user_api::profile_image_id_get(*config, id, staging.path());
  if (!image.ok()) return kivo::Error{network_render::download_error_text(image.error())};
  std::cout << "content_disposition " << kivo::json::debug_quoted(image->file_name) << std::endl;
  std::cout << "content_length " << image->size << std::endl;
  std::ifstream in(image->path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string content = bytes.str();
  std::cout << "api get profile image Raw response bytes: " << content.size() << std::endl;
  auto placed = network_render::place_retrieved_file(image->path, app_dir + "renders", image->file_name, std::nullopt);
  if (!placed) return kivo::Error{placed.error()};
  return bytes_as_json(content);
}

kivo::Result<std::string> api_payment_methods(const DbHandle& db) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  auto cards = user_api::api_payment_methods_get(*config);
  if (!cards.ok()) {
    std::cout << cards.error().debug_string() << std::endl;
    std::cout << "** STRING " << kivo::json::debug_quoted(cards.error().to_string()) << std::endl;
    return kivo::Error{cards.error().to_string()};
  }
  std::string line = "[";
  for (size_t i = 0; i < cards->size(); ++i) {
    if (i) line += ", ";
    line += models::debug_string((*cards)[i]);
  }
  std::cout << line << "]" << std::endl;
  return models::list_to_json(*cards);
}

kivo::Result<std::string> api_create_payment_intent(const DbHandle& db, const models::CreatePaymentIntentInput& input) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  return payment_answer(user_api::api_create_payment_intent_post(*config, input));
}

kivo::Result<std::string> api_update_payment_intent(const DbHandle& db, const models::UpdatePaymentIntentInput& input) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  return payment_answer(user_api::api_update_payment_intent_post(*config, input));
}

kivo::Result<std::string> api_create_checkout_session(const DbHandle& db, const models::UserCheckoutInput& input) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  return payment_answer(user_api::api_create_checkout_session_post(*config, input));
}

kivo::Result<std::string> api_transfer_credit(const DbHandle& db, const models::UserTransferCreditInput& input) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  return answer_null(user_api::api_transfer_credits_post(*config, input));
}

void register_user_commands(commands::CommandTable& table) {
  namespace p = commands::param;
  using kivo::json::Text;
  using commands::bind_handler;
  table.add("api_login", bind_handler([](DbHandle db, models::ApiLoginRequest input) { return api_login(db, input); },
                                      p::system_db(),
                                      param::secret_record<models::ApiLoginRequest>("input", {"password", "code"})));
  table.add("api_register",
            bind_handler([](models::RegisterUser input) { return api_register(input); },
                         param::secret_record<models::RegisterUser>("input", {"password"})));
  table.add("api_get_me", bind_handler([](DbHandle db) { return api_get_me(db); }, p::system_db()));
  table.add("api_update_me",
            bind_handler([](DbHandle db, models::UpdateUser input) { return api_update_me(db, input); },
                         p::system_db(), param::service_record<models::UpdateUser>("input")));
  table.add("api_logout", bind_handler([](DbHandle db) { return api_logout(db); }, p::system_db()));
  table.add("set_password",
            bind_handler([](DbHandle db, models::UserActivatePasswordReset input) { return set_password(db, input); },
                         p::system_db(),
                         param::secret_record<models::UserActivatePasswordReset>("input", {"code", "new_password"})));
  table.add("request_reset_password",
            bind_handler(
                [](DbHandle db, models::UserRequestPasswordReset input) { return request_reset_password(db, input); },
                p::system_db(), param::service_record<models::UserRequestPasswordReset>("input")));
  table.add("api_get_user_by_id",
            bind_handler([](DbHandle db, std::string id) { return api_get_user_by_id(db, id); }, p::system_db(),
                         p::arg<Text>("id")));
  table.add("api_get_profile_image",
            bind_handler([](DbHandle db, std::string id) { return api_get_profile_image(db, id); }, p::system_db(),
                         p::arg<Text>("id")));
  table.add("api_transfer_credit",
            bind_handler(
                [](DbHandle db, models::UserTransferCreditInput input) { return api_transfer_credit(db, input); },
                p::system_db(), param::service_record<models::UserTransferCreditInput>("input")));
  table.add("api_create_checkout_session",
            bind_handler(
                [](DbHandle db, models::UserCheckoutInput input) { return api_create_checkout_session(db, input); },
                p::system_db(), param::service_record<models::UserCheckoutInput>("input")));
  table.add("api_create_payment_intent",
            bind_handler([](DbHandle db,
                            models::CreatePaymentIntentInput input) { return api_create_payment_intent(db, input); },
                         p::system_db(), param::service_record<models::CreatePaymentIntentInput>("input")));
  table.add("api_update_payment_intent",
            bind_handler([](DbHandle db,
                            models::UpdatePaymentIntentInput input) { return api_update_payment_intent(db, input); },
                         p::system_db(), param::service_record<models::UpdatePaymentIntentInput>("input")));
  table.add("api_payment_methods", bind_handler([](DbHandle db) { return api_payment_methods(db); }, p::system_db()));
}

}  // namespace kivo_lib::handlers::user
