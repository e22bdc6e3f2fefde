// What a picture worker answers KIVO, and the requests it reads: the input
// is one message. Checks: a message read writes back to the same bytes (its
// fields are all there is); an answer is a success without a text or a
// failure with one.
#include <string>

#include "app/pictures/picture_worker_messages.h"
#include "fuzz/fuzz_support.h"

namespace pictures = kivo_lib::pictures;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = kivo_fuzz::as_text(data, size);
  if (const auto answer = pictures::decode_answer(bytes)) {
    kivo_fuzz::check(answer->ok == answer->error.empty(), "a failure says why, a success says nothing");
    kivo_fuzz::check(pictures::encode_answer(*answer) == bytes, "an answer read writes back the same");
  }
  if (const auto request = pictures::decode_request(bytes)) {
    kivo_fuzz::check(pictures::encode_request(*request) == bytes, "a request read writes back the same");
  }
  return 0;
}
