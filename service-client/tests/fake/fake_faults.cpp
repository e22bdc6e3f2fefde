#include "service-client/tests/fake/fake_faults.h"

namespace kivo_fake {

std::optional<FaultRule> Faults::parse(const nlohmann::json& rule, std::string& error) {
  if (!rule.is_object() || !rule.contains("method") || !rule.contains("path") || !rule["method"].is_string() ||
      !rule["path"].is_string()) {
    error = "a fault needs a method and a path";
    return std::nullopt;
  }
  FaultRule out;
  out.method = rule["method"];
  out.path = rule["path"];
  out.times = rule.value("times", 1);
  out.delay_ms = rule.value("delay_ms", 0L);
  if (rule.contains("status")) {
    FakeResponse r;
    r.status = rule["status"];
    r.body = rule.value("body", std::string());
    if (rule.contains("body_hex") && rule["body_hex"].is_string()) {
      // Bytes a JSON text cannot carry as they are (pictures).
      const std::string hex = rule["body_hex"];
      r.body.clear();
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        r.body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
    }
    if (rule.contains("content_type") && rule["content_type"].is_string()) r.content_type = rule["content_type"];
    if (rule.contains("headers")) {
      for (auto it = rule["headers"].begin(); it != rule["headers"].end(); ++it) {
        r.headers.emplace_back(it.key(), it.value().get<std::string>());
      }
    }
    if (rule.contains("reset_after")) r.reset_after = rule["reset_after"].get<size_t>();
    out.response = std::move(r);
  }
  return out;
}

void Faults::add(FaultRule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
}

void Faults::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

std::optional<FaultRule> Faults::take(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->method != request.method || it->path != request.raw_path) continue;
    FaultRule found = *it;
    if (--it->times <= 0) rules_.erase(it);
    return found;
  }
  return std::nullopt;
}

}  // namespace kivo_fake
