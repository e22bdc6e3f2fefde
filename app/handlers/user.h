// The account commands: register, log in (the token becomes the stored API
// key), log out (the settings go back to a new installation's), reset and
// set a password; the current user, its update, another user, the profile
// image; and the credit and card-payment commands. Passwords go only into
// their own request; no password, key, token or client secret is printed.
#pragma once

#include <string>
#include <string_view>

#include "app/commands/command_table.h"
#include "core/db/db.h"
#include "platform/result.h"
#include "service-client/models/payment.h"
#include "service-client/models/user.h"

namespace kivo_lib::handlers::user {

using kivo_core::db::DbHandle;
namespace models = kivo_art::models;

// The address an account is stored under, as the page's accountAddress makes
// it: white space around it removed (JavaScript's trim) and lower-cased.
// Registering, logging in (page or command line) and asking for a password
// reset all send this form, so an address typed in another case still works.
std::string account_address(std::string_view typed);

// Logs in and stores the token as the account's API key (one settings
// transaction); the settings are untouched on failure.
kivo::Status do_api_login(const DbHandle& db, const models::ApiLoginRequest& request);

kivo::Result<std::string> api_login(const DbHandle& db, const models::ApiLoginRequest& input);
kivo::Result<std::string> api_logout(const DbHandle& db);
kivo::Result<std::string> api_register(const models::RegisterUser& input);
kivo::Result<std::string> request_reset_password(const DbHandle& db, const models::UserRequestPasswordReset& input);
kivo::Result<std::string> set_password(const DbHandle& db, const models::UserActivatePasswordReset& input);

kivo::Result<std::string> api_get_me(const DbHandle& db);
kivo::Result<std::string> api_update_me(const DbHandle& db, const models::UpdateUser& input);
kivo::Result<std::string> api_get_user_by_id(const DbHandle& db, const std::string& id);
// The image is kept in "renders" by the rules of retrieved files.
kivo::Result<std::string> api_get_profile_image(const DbHandle& db, const std::string& id);

kivo::Result<std::string> api_payment_methods(const DbHandle& db);
kivo::Result<std::string> api_create_payment_intent(const DbHandle& db, const models::CreatePaymentIntentInput& input);
kivo::Result<std::string> api_update_payment_intent(const DbHandle& db, const models::UpdatePaymentIntentInput& input);
kivo::Result<std::string> api_create_checkout_session(const DbHandle& db, const models::UserCheckoutInput& input);
kivo::Result<std::string> api_transfer_credit(const DbHandle& db, const models::UserTransferCreditInput& input);

// The account, user and payment commands above.
void register_user_commands(commands::CommandTable& table);

}  // namespace kivo_lib::handlers::user
