// A page's session on a bridge served in this process, for the tests that
// drive the bridge as a tab does: opened from a fresh single-use address,
// every request with its own proof of the secret, over plain HTTP (one
// connection per command) or over the tab's socket, spoken here on a plain
// connection (RFC 6455, masked frames out, pings answered).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/bridge/bridge_secret.h"
#include "app/bridge/bridge_server.h"
#include "app/bridge/page_socket.h"
#include "app/bridge/request_proof.h"
#include "app/bridge/tests/raw_connection.h"

namespace kivo_lib::bridge::testing {

// Plays a browser tab against a running bridge, with what a test needs to sign requests and read
// their answers. PageSession opens a minted address once, takes the session's secret from the
// answer and signs each request with it; its commands each travel over a connection of their own.
// PageSessionSocket borrows a PageSession for its proofs and carries many requests over one
// connection, matched to their answers by id. Check PageSession::open() first, then call the
// socket's open() before its send() and next(). The server must outlive the session, and the
// session its socket.
struct PageReply {
  int status = 0;  // 0: no answer
  std::string body;
};

class PageSession {
 public:
  explicit PageSession(BridgeServer& server) : server_(server) {
    const std::string address = server.mint_open_address(OpenedIn::Browser);
    RawConnection opening(server.port(), server.host());
    // The minted address is absolute, so the server's own address is cut off its front to leave
    // the path to request.
    opening.send_all("GET " + address.substr(server.address().size()) + " HTTP/1.1\r\nHost: " + host_field() +
                     "\r\n\r\n");
    const std::string head = opening.read_answer();
    const size_t at = head.find("#s=");
    // The secret is the 64 characters after "#s=". If the marker is absent or the answer too
    // short, secret_ stays empty and open() reports false.
    if (at != std::string::npos && head.size() >= at + 3 + 64) secret_ = head.substr(at + 3, 64);
  }
  bool open() const { return secret_.size() == 64; }

  std::string host_field() const { return server_.host() + ":" + std::to_string(server_.port()); }
  std::string proof(const std::string& method, const std::string& target, const std::string& body) const {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Signs method, target, port and body together with the current time and a new random value,
    // so each call gives a different proof. Make one for every request and send exactly the body
    // that was signed.
    return sign_request(secret_, {method, target, server_.port(), body}, now, random_hex(16));
  }

  // Sends a command on a connection of its own; read its answer with reply().
  std::unique_ptr<RawConnection> send(const std::string& command, const std::string& args = "{}") const {
    auto connection = std::make_unique<RawConnection>(server_.port(), server_.host());
    const std::string target = "/invoke/" + command;
    // Target and arguments go out just as they were signed on the same line; changing either on
    // its own would make the proof fail.
    connection->send_all("POST " + target + " HTTP/1.1\r\nHost: " + host_field() + "\r\nOrigin: " +
                         server_.address() + "\r\nX-Kivo-Auth: " + proof("POST", target, args) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(args.size()) +
                         "\r\n\r\n" + args);
    return connection;
  }
  static PageReply reply(RawConnection& connection) {
    const std::string answer = connection.read_answer();
    const size_t body = answer.find("\r\n\r\n");
    // The status starts after the nine characters of "HTTP/1.1 ". An answer without that start or
    // without the end of its head gives status 0.
    if (!answer.starts_with("HTTP/1.1 ") || body == std::string::npos) return {};
    return {std::stoi(answer.substr(9, 3)), answer.substr(body + 4)};
  }
  PageReply invoke(const std::string& command, const std::string& args = "{}") const {
    // The connection lives until the whole expression is done, so it stays open while the answer
    // is read.
    return reply(*send(command, args));
  }

  BridgeServer& server() const { return server_; }

 private:
  BridgeServer& server_;
  std::string secret_;
};

class PageSessionSocket {
 public:
  explicit PageSessionSocket(const PageSession& session)
      : session_(session), connection_(session.server().port(), session.server().host()) {}

  // The status of the opening's answer (101: opened).
  int open() {
    // The key is a constant, and the value the bridge derives from it is not checked; only the
    // status counts here.
    connection_.send_all("GET /socket HTTP/1.1\r\nHost: " + session_.host_field() + "\r\nOrigin: " +
                         session_.server().address() +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: " +
                         socket_protocols_for(session_.proof("GET", std::string(kSocketPath), "")) + "\r\n\r\n");
    // Reads the head alone, since what follows on this connection is frames, not a body.
    const std::string head = connection_.read_head();
    return head.starts_with("HTTP/1.1 ") ? std::stoi(head.substr(9, 3)) : 0;
  }

  void send(uint64_t id, const std::string& command, const std::string& args = "{}") {
    const std::string target = "/invoke/" + command;
    send_frame(0x2, socket_request_message(
                        {id, "POST", target, session_.proof("POST", target, args), "application/json", args}));
  }

  // The next answer: its id and reply; nothing once the socket ended.
  std::optional<std::pair<uint64_t, PageReply>> next() {
    std::string message;
    for (;;) {
      unsigned char head[2];
      if (!connection_.read_exact(reinterpret_cast<char*>(head), 2)) return std::nullopt;
      uint64_t length = head[1] & 0x7f;
      // Lengths up to 125 stand in the header byte itself; 126 announces two more bytes and 127
      // eight.
      const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
      if (extra > 0) {
        unsigned char bytes[8];
        if (!connection_.read_exact(reinterpret_cast<char*>(bytes), extra)) return std::nullopt;
        length = 0;
        // Highest byte first: 01 then 2C gives 300.
        for (size_t i = 0; i < extra; ++i) length = length << 8 | bytes[i];
      }
      std::string payload(length, '\0');
      if (length > 0 && !connection_.read_exact(payload.data(), payload.size())) return std::nullopt;
      const int opcode = head[0] & 0x0f;
      if (opcode == 0x8) return std::nullopt;
      // A ping is answered with its own payload and may come between the parts of a message, so
      // what has been gathered so far is kept.
      if (opcode == 0x9) {
        send_frame(0xa, payload);
        continue;
      }
      if (opcode == 0xa) continue;
      message += payload;
      // The top bit marks a message's last frame; until it is set, further parts are added.
      if (head[0] & 0x80) break;
    }
    const auto answer = read_socket_answer(message);
    if (!answer) return std::nullopt;
    // The body is copied into a string of its own, because message ends with this call.
    return std::make_pair(answer->id, PageReply{answer->status, std::string(answer->body)});
  }

 private:
  void send_frame(int opcode, const std::string& payload) {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    const uint64_t n = payload.size();
    // The shortest form that fits is used: 300 bytes are written as 126, 01, 2C, and from 65536 on
    // the length takes eight bytes. The 0x80 beside it says the payload is masked, as a client's
    // frames must be.
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      frame.push_back(static_cast<char>(0x80 | 126));
      for (int shift : {8, 0}) frame.push_back(static_cast<char>(n >> shift & 0xff));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift & 0xff));
    }
    const char mask[4] = {0x1b, 0x2c, 0x3d, 0x4e};
    frame.append(mask, 4);
    // Each byte is combined with one of the four mask bytes in turn; the receiver undoes this with
    // the mask sent just before.
    for (size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    connection_.send_all(frame);
  }

  const PageSession& session_;
  RawConnection connection_;
};

}  // namespace kivo_lib::bridge::testing
