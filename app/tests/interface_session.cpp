#include "interface_session.h"

#include <chrono>

#include "app/bridge/bridge_secret.h"
#include "app/bridge/request_proof.h"

namespace kivo_test {
namespace {

constexpr std::chrono::seconds kAnswerWait{120};

}  // namespace

Session::Session(const std::string& address_line) {
  const std::string address = address_line.substr(std::string("KIVO interface: ").size());
  // http://<127.a.b.c>:<port>/open?token=...
  const size_t host_end = address.find(':', 7);
  const size_t port_end = address.find('/', host_end);
  if (host_end == std::string::npos || port_end == std::string::npos) return;
  host_ = address.substr(7, host_end - 7);
  port_ = std::stoi(address.substr(host_end + 1, port_end - host_end - 1));
  client_ = std::make_unique<httplib::Client>(host_, port_);
  client_->set_read_timeout(kAnswerWait);
  // The secret comes in the redirect's fragment.
  auto opened = client_->Get(address.substr(port_end));
  if (opened && opened->status == 303) {
    const std::string location = opened->get_header_value("Location");
    if (location.rfind("/#s=", 0) == 0) secret_ = location.substr(4, 64);
  }
}

std::unique_ptr<Session> Session::second_connection() const {
  auto other = std::unique_ptr<Session>(new Session());
  other->host_ = host_;
  other->port_ = port_;
  other->secret_ = secret_;
  other->client_ = std::make_unique<httplib::Client>(host_, port_);
  other->client_->set_read_timeout(kAnswerWait);
  return other;
}

std::pair<int, std::string> Session::invoke(const std::string& command, const std::string& args) {
  const std::string target = "/invoke/" + command;
  httplib::Headers headers = {{"X-Kivo-Auth", proof("POST", target, args)},
                              {"Origin", "http://" + host_ + ":" + std::to_string(port_)}};
  auto res = client_->Post(target, headers, args, "application/json");
  if (!res) return {0, "no answer: " + httplib::to_string(res.error())};
  return {res->status, res->body};
}

std::pair<int, std::string> Session::get(const std::string& path) {
  auto res = client_->Get(path, httplib::Headers{{"X-Kivo-Auth", proof("GET", path, "")}});
  if (!res) return {0, "no answer: " + httplib::to_string(res.error())};
  return {res->status, res->body};
}

std::string Session::proof(const std::string& method, const std::string& target, const std::string& body) const {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return kivo_lib::bridge::sign_request(secret_, {method, target, port_, body}, now, kivo_lib::bridge::random_hex(16));
}

}  // namespace kivo_test
