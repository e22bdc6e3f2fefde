#include "service-client/apis/user_api.h"

#include "service-client/apis/file_transfer.h"
#include "service-client/apis/request.h"
#include "service-client/apis/urlencode.h"

namespace kivo_art::apis::user_api {

namespace {

using namespace models;

template <class R>
kivo::Result<R> read_one(std::string_view text) {
  return from_json_text<R>(text);
}
template <class R>
kivo::Result<std::vector<R>> read_list(std::string_view text) {
  return list_from_json_text<R>(text);
}

}  // namespace

ApiResult<ApiLoginResponse, ApiLoginPostError> api_login_post(const Configuration& config,
                                                              const ApiLoginRequest& request) {
  OperationRequest r{"POST", "/api-login", {}, false, to_json(request)};
  return call_with_reply<ApiLoginResponse, ApiLoginPostError>(config, r, "models::ApiLoginResponse",
                                                              read_one<ApiLoginResponse>);
}

ApiResult<NoContent, LogoutPostError> logout_post(const Configuration& config) {
  OperationRequest r{"POST", "/logout", {}, false, std::nullopt};
  return call_without_reply<LogoutPostError>(config, r);
}

ApiResult<User, RegisterPostError> register_post(const Configuration& config, const RegisterUser& register_user) {
  OperationRequest r{"POST", "/register", {}, false, to_json(register_user)};
  return call_with_reply<User, RegisterPostError>(config, r, "models::User", read_one<User>);
}

ApiResult<User, ApiMeGetError> api_me_get(const Configuration& config) {
  OperationRequest r{"GET", "/api-me", {}, true, std::nullopt};
  return call_with_reply<User, ApiMeGetError>(config, r, "models::User", read_one<User>);
}

ApiResult<User, ApiMeUpdatePostError> api_me_update_post(const Configuration& config, const UpdateUser& update_user) {
  OperationRequest r{"POST", "/api-me/update", {}, true, to_json(update_user)};
  return call_with_reply<User, ApiMeUpdatePostError>(config, r, "models::User", read_one<User>);
}

ApiResult<std::vector<User>, UsersGetError> users_get(const Configuration& config, const UsersQuery& query) {
  OperationRequest r{"GET", "/users", {}, true, std::nullopt};
  add_query(r.query, "limit", query.limit);
  add_query(r.query, "offset", query.offset);
  add_query(r.query, "sort_field", query.sort_field);
  if (query.sort_direction) r.query.emplace_back("sort_direction", to_string(*query.sort_direction));
  add_query(r.query, "search", query.search);
  return call_with_reply<std::vector<User>, UsersGetError>(config, r, "Vec&lt;models::User&gt;", read_list<User>);
}

ApiResult<User, UsersIdGetError> users_id_get(const Configuration& config, std::string_view id) {
  OperationRequest r{"GET", "/users/" + urlencode(id), {}, false, std::nullopt};
  return call_with_reply<User, UsersIdGetError>(config, r, "models::User", read_one<User>);
}

ApiResult<NoContent, PasswordResetPostError> password_reset_post(const Configuration& config,
                                                                 const UserRequestPasswordReset& request) {
  OperationRequest r{"POST", "/password-reset", {}, false, to_json(request)};
  return call_without_reply<PasswordResetPostError>(config, r);
}

ApiResult<NoContent, PasswordSetPostError> password_set_post(const Configuration& config,
                                                             const UserActivatePasswordReset& request) {
  OperationRequest r{"POST", "/password-set", {}, false, to_json(request)};
  return call_without_reply<PasswordSetPostError>(config, r);
}

ApiResult<std::vector<UserPaymentMethod>, ApiPaymentMethodsGetError> api_payment_methods_get(
    const Configuration& config) {
  OperationRequest r{"GET", "/api-payment-methods", {}, true, std::nullopt};
  return call_with_reply<std::vector<UserPaymentMethod>, ApiPaymentMethodsGetError>(
      config, r, "Vec&lt;models::UserPaymentMethod&gt;", read_list<UserPaymentMethod>);
}

ApiResult<NoContent, ApiTransferCreditsPostError> api_transfer_credits_post(const Configuration& config,
                                                                            const UserTransferCreditInput& input) {
  OperationRequest r{"POST", "/api-transfer-credits", {}, true, to_json(input)};
  return call_without_reply<ApiTransferCreditsPostError>(config, r);
}

ApiResult<PaymentIntentResponse, ApiCreatePaymentIntentPostError> api_create_payment_intent_post(
    const Configuration& config, const CreatePaymentIntentInput& input) {
  OperationRequest r{"POST", "/api-create-payment-intent", {}, true, to_json(input)};
  return call_with_reply<PaymentIntentResponse, ApiCreatePaymentIntentPostError>(
      config, r, "models::PaymentIntentResponse", read_one<PaymentIntentResponse>);
}

ApiResult<UpdatedAmountResponse, ApiUpdatePaymentIntentPostError> api_update_payment_intent_post(
    const Configuration& config, const UpdatePaymentIntentInput& input) {
  OperationRequest r{"POST", "/api-update-payment-intent", {}, true, to_json(input)};
  return call_with_reply<UpdatedAmountResponse, ApiUpdatePaymentIntentPostError>(
      config, r, "models::UpdatedAmountResponse", read_one<UpdatedAmountResponse>);
}

ApiResult<CheckoutSessionResponse, ApiCreateCheckoutSessionPostError> api_create_checkout_session_post(
    const Configuration& config, const UserCheckoutInput& input) {
  OperationRequest r{"POST", "/api-create-checkout-session", {}, true, to_json(input)};
  return call_with_reply<CheckoutSessionResponse, ApiCreateCheckoutSessionPostError>(
      config, r, "models::CheckoutSessionResponse", read_one<CheckoutSessionResponse>);
}

ApiResult<DownloadedFile, ProfileImageIdGetError> profile_image_id_get(const Configuration& config,
                                                                       std::string_view user_id,
                                                                       const std::string& folder) {
  return file_transfer::download_file(config, "/profile_image/" + urlencode(user_id), folder,
                                       file_transfer::limits_for(file_transfer::FileKind::ProfileImage));
}

}  // namespace kivo_art::apis::user_api
