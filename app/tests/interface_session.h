// Test helper: a session of a running kivo's interface, opened from the
// single-use address it printed, whose requests carry the page's proof of
// the session secret as the page's own do.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <utility>

namespace kivo_test {

class Session {
 public:
  // From a printed line "KIVO interface: http://…/open?token=…".
  explicit Session(const std::string& address_line);
  bool open() const { return secret_.size() == 64; }
  // The same session on a connection of its own, for a request made while
  // another waits for its answer.
  std::unique_ptr<Session> second_connection() const;
  int port() const { return port_; }
  const std::string& host() const { return host_; }

  // {status, body}; status 0: no answer.
  std::pair<int, std::string> invoke(const std::string& command, const std::string& args = "{}");
  std::pair<int, std::string> get(const std::string& path);

 private:
  Session() = default;
  // The page's proof of its secret for one request (the secret itself is never sent).
  std::string proof(const std::string& method, const std::string& target, const std::string& body) const;

  std::string host_;
  int port_ = 0;
  std::string secret_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace kivo_test
