// The service's records and enumerations as its replies carry them: every
// record type reads the input as one record and as a list, from the text and
// from a parsed tree. A record read writes back to text and to a tree that
// read back the same record; text and tree readers agree where both read.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "platform/json/value.h"
#include "service-client/models/error_response.h"
#include "service-client/models/farm.h"
#include "service-client/models/network_render.h"
#include "service-client/models/payment.h"
#include "service-client/models/render.h"
#include "service-client/models/user.h"
#include "service-client/models/worker.h"

using namespace kivo_art::models;

namespace {

template <class R>
void check_record(const R& record) {
  const std::string text = to_json(record);
  auto from_text = from_json_text<R>(text);
  kivo_fuzz::check(from_text.ok(), "the written text reads back");
  kivo_fuzz::check(*from_text == record, "the written text reads back the same record");
  auto from_tree = from_value<R>(to_value(record));
  kivo_fuzz::check(from_tree.ok(), "the written tree reads back");
  kivo_fuzz::check(to_json(*from_tree) == text, "the written tree reads back the same record");
  (void)debug_string(record);
}

template <class R>
void read_as(std::string_view text, const nlohmann::json* tree) {
  auto from_text = from_json_text<R>(text);
  if (from_text.ok()) check_record(*from_text);
  if (tree) {
    auto from_tree = from_value<R>(*tree);
    if (from_tree.ok()) {
      check_record(*from_tree);
      if (from_text.ok()) kivo_fuzz::check(*from_tree == *from_text, "text and tree readers agree");
    }
  }
  if (auto list = list_from_json_text<R>(text); list.ok()) {
    auto again = list_from_json_text<R>(list_to_json(*list));
    kivo_fuzz::check(again.ok() && *again == *list, "a written list reads back the same");
  }
}

template <class E>
void read_enum_as(std::string_view text) {
  if (auto value = enum_from_json_text<E>(text); value.ok()) {
    auto again = enum_from_json_text<E>(enum_to_json(*value));
    kivo_fuzz::check(again.ok() && *again == *value, "a written enumeration reads back the same");
  }
}

template <class... R>
void read_records(std::string_view text, const nlohmann::json* tree) {
  (read_as<R>(text, tree), ...);
}

template <class... E>
void read_enums(std::string_view text) {
  (read_enum_as<E>(text), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  auto parsed = kivo::json::parse_value(text);
  const nlohmann::json* tree = parsed.ok() ? &*parsed : nullptr;
  read_records<ErrorResponse, FarmAccess, Farm, CreateFarm, UpdateFarm, CreateFarmUser, UpdateFarmAccess,
               NetworkRender, CreateNetworkRender, UpdateNetworkRender, UserCredit, UserTransferCreditInput,
               UserPaymentMethod, CreatePaymentIntentInput, PaymentIntentResponse, UpdatePaymentIntentInput,
               UpdatedAmountResponse, UserCheckoutInput, CheckoutSessionResponse, LoraRepo, Render,
               UserArtCloudSettings, User, RegisterUser, UpdateUser, ApiLoginRequest, ApiLoginResponse,
               UserRequestPasswordReset, UserActivatePasswordReset, CloudConfig, PeerConfig, Worker, CreateWorker,
               UpdateWorker>(text, tree);
  read_enums<FarmStatus, FarmAccessStatus, NetworkRenderStatus, SortDirection, RenderStatus, NoiseType, Img2ImgMode,
             UserStatus, WorkerKind, WorkerStatus, ComfyStatus, CloudStatus>(text);
  return 0;
}
