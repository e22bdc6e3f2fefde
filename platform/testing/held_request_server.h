// An HTTP server on 127.0.0.1 for tests that look at a client while its
// request is under way: each request is held until release(), then answered
// 200 with a fixed body on a connection kept open for the next one. Its own
// descriptors are close-on-exec, so a test of this process's descriptors
// finds the client's only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::testing {

class HeldRequestServer {
 public:
  explicit HeldRequestServer(std::string body, std::string content_type = "application/json");
  ~HeldRequestServer();  // answers nothing more and closes every connection
  HeldRequestServer(const HeldRequestServer&) = delete;
  HeldRequestServer& operator=(const HeldRequestServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // True once `count` requests have arrived whole (the last one is held
  // unless released); false when the deadline passes first.
  bool wait_for_requests(size_t count, std::chrono::milliseconds deadline);
  // Answers the held requests and every later one at once.
  void release();
  // Holds the requests that arrive from now on, until release().
  void hold();
  // The request lines received ("GET /path HTTP/1.1"), in order.
  std::vector<std::string> request_lines();

 private:
  void accept_loop();
  void serve(int connection);
  // The next request's head (its body, if any, is read and dropped); empty
  // when the connection ends or the server stops.
  std::string read_request(int connection, std::string& pending);

  const std::string answer_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // readable once the server stops
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<std::string> lines_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace kivo::testing
