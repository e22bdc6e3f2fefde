// Faults the test asks the fake service to inject: for a method and a raw
// path, the next N requests get a chosen status, body (or "body_hex", its
// bytes in hex), content type and extra headers, a delay, or a connection cut
// after some body bytes. A rule with only a delay lets the request through to
// the service after waiting.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service-client/tests/fake/fake_http.h"

namespace kivo_fake {

struct FaultRule {
  std::string method;
  std::string path;
  int times = 1;
  long delay_ms = 0;
  std::optional<FakeResponse> response;  // none: answer normally after the delay
};

class Faults {
 public:
  // Reads a rule; the error text says what is wrong with it.
  static std::optional<FaultRule> parse(const nlohmann::json& rule, std::string& error);
  void add(FaultRule rule);
  void clear();
  // The rule for this request, counted as used.
  std::optional<FaultRule> take(const FakeRequest& request);

 private:
  std::mutex mu_;
  std::vector<FaultRule> rules_;
};

}  // namespace kivo_fake
