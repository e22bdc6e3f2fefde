// The one request procedure every service operation follows: the URL from
// the base address and the path (parameters form-encoded by the caller), the
// query pairs in order, "User-Agent", "X-API-Key" for secured operations when
// the configuration has a key, a compact JSON body; then the reply: a status
// from 400 to 599 is a ResponseError with the body read as the typed error,
// any other status is success, read by the reply's content type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "service-client/apis/configuration.h"
#include "service-client/apis/content_type.h"
#include "service-client/apis/error.h"
#include "service-client/apis/list_query.h"

namespace kivo_art::apis {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct OperationRequest {
  std::string_view method;
  std::string path;  // begins with "/", parameters already encoded
  QueryPairs query;
  bool secured = false;
  std::optional<std::string> json_body;
};

// The outcome of the exchange, before the operation's typed reading.
struct Exchange {
  enum class Kind { Transport, Failure, Success } kind = Kind::Transport;
  TransportError transport;
  int status = 0;
  std::string content_type;  // usable_content_type of the reply
  std::string body;          // read for failures, and for successes when asked
};

// Sends the request. A success body is read only with `read_success_body`.
Exchange exchange(const Configuration& config, const OperationRequest& request, bool read_success_body);

// Adds a pair when the value is present.
void add_query(QueryPairs& query, std::string_view key, const std::optional<std::string>& value);
void add_query(QueryPairs& query, std::string_view key, const std::optional<int32_t>& value);

// Adds the paging, sorting and search pairs that are present, in that order,
// each key after `key_prefix` ("limit" or "_limit").
void add_list_query(QueryPairs& query, const ListQuery& list, std::string_view key_prefix);

// "Received `text/plain` content type response that cannot be converted to
// `models::Worker`" and the unsupported form with the header's text.
std::string text_plain_message(std::string_view reply_type);
std::string unsupported_message(std::string_view content_type, std::string_view reply_type);

template <class T>
Error<T> failure_of(Exchange&& x) {
  ResponseContent<T> rc;
  rc.status = static_cast<uint16_t>(x.status);
  auto entity = T::read(x.body);
  if (entity) rc.entity = std::move(*entity);
  rc.content = std::move(x.body);
  return Error<T>(std::move(rc));
}

// An operation without a reply record: success on any status outside 400 to
// 599, without reading the body.
template <class T>
ApiResult<NoContent, T> call_without_reply(const Configuration& config, const OperationRequest& request) {
  Exchange x = exchange(config, request, false);
  if (x.kind == Exchange::Kind::Transport) return Error<T>(std::move(x.transport));
  if (x.kind == Exchange::Kind::Failure) return failure_of<T>(std::move(x));
  return NoContent{};
}

// An operation with a reply record (or list) read by `read`.
template <class R, class T>
ApiResult<R, T> call_with_reply(const Configuration& config, const OperationRequest& request,
                                std::string_view reply_type, kivo::Result<R> (*read)(std::string_view)) {
  Exchange x = exchange(config, request, true);
  if (x.kind == Exchange::Kind::Transport) return Error<T>(std::move(x.transport));
  if (x.kind == Exchange::Kind::Failure) return failure_of<T>(std::move(x));
  const ContentType type = ContentType::from(x.content_type);
  switch (type.kind) {
    case ContentType::Kind::Json: {
      auto value = read(x.body);
      if (!value) return Error<T>(DecodeError{value.error()});
      return std::move(*value);
    }
    case ContentType::Kind::Text:
      return Error<T>(DecodeError{text_plain_message(reply_type)});
    case ContentType::Kind::Unsupported:
      break;
  }
  return Error<T>(DecodeError{unsupported_message(type.unsupported, reply_type)});
}

}  // namespace kivo_art::apis
