// The bridge's request handling without a socket: any bytes, as one or more
// pipelined requests followed by the end of the stream, go through the
// transport's parsing, screening, answering and byte-range rules. A service
// that admits small bodies (and refuses one path) answers with a body long
// enough for ranges; whatever comes back is HTTP answers.
#include "app/bridge/http_transport.h"
#include "fuzz/fuzz_support.h"

namespace bridge = kivo_lib::bridge;

namespace {

class EchoService : public bridge::HttpService {
 public:
  Admission screen(const bridge::HttpRequest& head) override {
    (void)head.fields_named("Range");
    (void)head.query_param("path");
    Admission admission;
    if (head.path() == "/refused") {
      bridge::HttpResponse refusal;
      refusal.status = 403;
      refusal.set_content("refused", "text/plain");
      admission.refusal = std::move(refusal);
    }
    admission.body_limit = 4096;
    return admission;
  }
  bridge::HttpResponse answer(bridge::HttpRequest& request) override {
    bridge::HttpResponse response;
    response.ranges = true;
    response.set_content(std::string(300, 'k') + request.path() + request.body, "text/plain");
    return response;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static EchoService service;
  bridge::HttpLimits limits;
  limits.header_bytes = 2048;
  limits.header_fields = 32;
  limits.default_body_bytes = 4096;
  limits.drain_bytes = 4096;
  limits.workers = 1;
  const std::string answers = bridge::answer_raw(service, kivo_fuzz::as_text(data, size), limits);
  kivo_fuzz::check(answers.empty() || answers.rfind("HTTP/1.", 0) == 0, "the transport sends HTTP answers");
  return 0;
}
