// The interface bridge: a loopback HTTP server (127.0.0.1 or, for the
// program, a fresh random address of 127/8; an ephemeral port) that serves
// the interface's page and through which the page calls the command table
// and receives pushed events. Every request must name this server in Host
// (<address>:<port>, or localhost:<port> on 127.0.0.1) and, when it sends an
// Origin, come from this server's own origin; anything else is refused with
// 403 before any route runs.
//
// Opening: the program prints (or, for its window, mints) a single-use
// address "http://<address>:<port>/open?token=<t>". GET /open answers 303 to
// "/#s=<session secret>&b=<browser key>&t=<address id>" the first time (a
// fragment reaches no server) and to "/#r=<address id>" after that; the page
// then proves its browser key in POST /reopen (body {"token":"<address id>"},
// answer {"secret":"<new session secret>"}). A printed address is replaced
// by a fresh one once used. Who may open what, and the proof every request
// carries: interface_access.h.
//
// /invoke, /events, /session and /reopen take the page's proof in
// X-Kivo-Auth (bound to the request's method, target, port, time and body;
// checked in full once the body is read), or the per-launch secret in
// X-Kivo-Secret (clients in this process). No cookie is set or asked for:
// any web app on 127.0.0.1 may set cookies for this host. A POST by a page
// must carry our Origin. /asset also takes a signed address
// (asset_links.h). With a session file the sessions, the port and the asset
// key outlive a planned restart (the socket is handed over), so a page
// reconnects. A request with more than one Host or Origin is refused (400).
//
// Commands that take turns with the image library wait for theirs in a
// queue of their own, holding none of the workers that answer the rest; one
// whose caller closed its connection, or that its page stopped over its
// socket (page_socket.h), is not run, or told to stop. Commands
// taken and not yet answered are bounded in number and in the bytes of their
// arguments, per session and in all: past that a command is answered 429
// "KIVO is busy..." at once. A picture command counts there only until the
// picture queue takes it, and against that queue's bounds from then on
// (full: 429 too), so that a page's waiting pictures never use up the room
// of its other commands; it is under way all the same, for a relaunch.
//
// A planned restart cuts no command: it waits until every /invoke request
// taken has been answered whole (a chat's stays open while it streams), and
// takes new ones meanwhile; once none is under way it waits for the running
// render (renders went on until then), still taking commands, and at the
// first moment after that none is under way it stops taking any ("KIVO is
// restarting", 503: not run, the page sends it again to the next image). A
// command that answers kNotRunWhileRestarting (it would have started a
// render after the restart stopped them) is answered the same way.
//
//   POST /invoke/<command>   body: the argument object as JSON (an empty
//                            body is {}), or raw bytes with Content-Type
//                            application/octet-stream.
//       200: the result as JSON; otherwise the error text as a JSON string
//       (404 for an unknown command, 403 for a framework command the grant
//       refuses, 400 for every other rejection). Names starting "plugin:"
//       pass the command gate first and go to the framework services.
//   GET /events?after=N&wait_ms=W[&launch=<id>]
//       long-poll of the push path: {"next":n,"missed":m,"lost":[...],
//       "launch":"<id>","events":[...]} (push_events.h). An N counted by
//       another launch than <id> reads from this launch's first entry.
//       After a planned restart, a page's long-poll made before this image
//       took the socket over, or after a number only the last image handed
//       out, is answered 503: the page reads the session anew.
//   POST /reopen             see above.
//   GET /session                {"window":bool,"platform":"linux",
//                                "launch":"<id>","asset_key":"<hex>"}
//   GET /socket              a WebSocket opening with the page's proof in
//                            its protocols (page_socket.h): the tab's
//                            /invoke, /events and /session requests then go
//                            over it, each with its own proof of the same
//                            session, checked as it arrives.
//   GET /asset?path=<absolute path>[&exp=<unix s>&sig=<hex>]
//       a local file within the scope (local_file_scope.h), with byte ranges;
//       422 with the reason as plain text for a picture whose structure
//       KIVO refuses to decode (platform/image/picture_structure.h).
//   GET anything else           the embedded page and its files.
//
// HEAD is answered as GET without the body. The page's files and /asset
// answer byte ranges. Host, Origin and the credentials are checked on the
// request's head, before any body is read; the transport (http_transport.h)
// bounds everything else.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/asset_links.h"
#include "app/bridge/asset_table.h"
#include "app/bridge/command_gate.h"
#include "app/bridge/http_transport.h"
#include "app/bridge/interface_access.h"
#include "app/bridge/local_file_scope.h"
#include "app/bridge/page_policy.h"
#include "app/bridge/page_socket.h"
#include "app/bridge/picture_queue.h"
#include "app/bridge/push_events.h"
#include "app/commands/command_table.h"
#include "platform/result.h"

namespace kivo_lib::bridge {

inline constexpr std::string_view kSecretHeader = "X-Kivo-Secret";
inline constexpr std::string_view kAuthHeader = "X-Kivo-Auth";
// The /asset answer to a picture KIVO refuses to decode for its cost.
inline constexpr int kRefusedPictureStatus = 422;
// Pushed when a planned restart is asked for, when it waits for commands
// under way, and again when it waits for the running render (the commands
// taken meanwhile are waited for after it): {"commands":["<name>",...],
// "render":<bool>}.
inline constexpr std::string_view kRestartWaitingEvent = "kivo://restart-waiting";

struct BridgeOptions {
  // The page and its files; none: only the command routes are served.
  const AssetTable* assets = nullptr;
  // Images and videos under this folder are in the /asset scope.
  std::string app_folder;
  PolicyHosts policy_hosts = built_policy_hosts();
  // Where browser sessions, the port and the ports used before are kept
  // across launches (0600); empty: nowhere, and no socket is handed over.
  std::string session_file;
  // At a start that is not a planned restart, serve on a fresh random
  // address of 127/8 rather than 127.0.0.1: no origin another local program
  // served a page on (and left a service worker or storage behind) can be
  // ours, however many ports it holds.
  bool fresh_loopback_address = false;
  // How long a request's body may take to arrive.
  std::chrono::milliseconds body_timeout = HttpLimits{}.body_timeout;
  // Picture commands run at once: as many as there are picture workers.
  size_t picture_runners = 2;
};

// A random address of 127/8 outside 127.0.x.x (127.0.0.1, and 127.0.1.1
// that distributions give the host's own name).
std::string random_loopback_host();

class BridgeServer : private HttpService, private PageSocketService {
 public:
  // The table must outlive the server.
  BridgeServer(const kivo_lib::commands::CommandTable& table, kivo_lib::commands::AppState state,
               BridgeOptions options = {});
  ~BridgeServer() override;
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Serves on the socket a planned restart handed over (the same port, its
  // sessions kept), else on a port no earlier launch used (every kept
  // session forgotten), on threads of its own.
  kivo::Status start();
  // What else must end before a planned restart's exec (the running render):
  // stops it taking new work, calls `waiting` when something is under way,
  // and returns once it has ended; an error ends the hand-over.
  using EndOtherWork = std::function<kivo::Status(const std::function<void()>& waiting)>;
  // A planned restart is about to exec. Waits until no command taken is
  // under way (new ones are taken meanwhile; kRestartWaitingEvent names those
  // it waits for), then for `end_other_work` (commands are still taken), then
  // again for the commands, then at once: no proof is accepted any more, new
  // connections wait in the listening socket's queue, long-polls and other
  // answers under way are sent (within a few seconds), and the socket and
  // the asset key will survive the exec for the next image. An error says
  // why it cannot be handed over; this image then serves on as before and
  // must not exec. `mark_close_on_exec` runs once nothing can be taken any
  // more and before the socket and the key are let through the exec: what a
  // command opened while the relaunch waited for it stays behind too.
  kivo::Status hand_over_on_exec(const std::function<void()>& mark_close_on_exec = {},
                                 const EndOtherWork& end_other_work = {});
  // The exec failed, or the program quits instead: this image serves on.
  void keep_after_failed_exec();
  // The program quits: a hand-over waiting ends with an error at once, and
  // none begins after.
  void abort_hand_over();
  // The commands taken and not yet answered whole, by name (one entry each).
  std::vector<std::string> commands_under_way() const;
  // Those a relaunch waits for: picture commands it ends instead.
  std::vector<std::string> commands_a_relaunch_waits_for() const;
  // Picture commands the picture queue holds against its bounds.
  PictureQueue::Held picture_commands_held() const { return picture_queue_.held(); }
  // Changes with every start that is not a planned restart (GET /session).
  const std::string& launch_id() const { return launch_id_; }
  // Wakes long-polls, stops serving and joins the serving threads.
  void stop();
  // The program ends now: wakes long-polls, takes no new connection, lets
  // answers under way be written for up to `grace` (the command that closed
  // the window, say), then closes every connection. Commands still running
  // are not waited for; nothing may use the server after.
  void close_for_exit(std::chrono::milliseconds grace);

  // 0 before start().
  int port() const { return port_; }
  // "http://<address>:<port>"
  std::string address() const;
  // The loopback address served on ("127.0.0.1" before start()).
  const std::string& host() const { return host_; }
  const std::string& secret() const { return secret_; }

  // A fresh single-use address that opens the interface (after start()).
  std::string mint_open_address(OpenedIn where);
  // Mints a browser address and hands it to `print`, and again a fresh one
  // each time the last printed address has been used.
  void announce_open_addresses(std::function<void(const std::string&)> print);
  // Prints a fresh browser address (a second launch asked for one); false
  // when no printer is set.
  bool announce_fresh_open_address();

  // The bytes the server sends back on a connection that sent
  // `request_bytes` and ended, with no socket: for probing the routes with
  // any input. Requests must name port() in Host. After stop() a long-poll
  // answers at once.
  std::string answer_raw(std::string_view request_bytes);

  // Large request bodies held for requests not yet accepted (nothing
  // before start()).
  HttpTransport::BodyUse large_bodies() const;

  // Named events for the interface, e.g. "deep-link://new-url".
  PushEvents& events() { return events_; }
  // Files the user picked or dropped, and files commands wrote for the page
  // (ChannelSink::share_file); they join the /asset scope.
  PickedFiles& picked_files() { return picked_; }
  // The framework commands ("plugin:<group>|<command>") the bridge answers;
  // add to it before start().
  kivo_lib::commands::CommandTable& framework_commands() { return framework_; }

 private:
  struct Caller {
    bool by_page = false;
    OpenedIn where = OpenedIn::Browser;
  };
  Admission screen(const HttpRequest& head) override;
  HttpResponse answer(HttpRequest& request) override;
  HttpLimits limits() const;
  // Who sent the request. With `body_read`, a page's proof is checked in
  // full (and its nonce spent); without, only what the head shows.
  std::optional<Caller> caller_of(const HttpRequest& req, bool body_read);
  // An /asset address signed with this launch's asset key and not expired.
  bool signed_asset(const HttpRequest& req) const;
  // The request's proof was made while the last image handed over.
  bool sent_before_restart(const HttpRequest& req) const;
  // A page's long-poll that belongs to the image this one took the socket
  // over from: its cursor counts that image's events.
  bool polls_the_last_image(const HttpRequest& req) const;
  // The routes only a client in this process or a page with a session may use.
  bool needs_caller(const HttpRequest& req) const;
  // Answers 403 and returns nothing when the request may not use the route.
  std::optional<Caller> admit(const HttpRequest& req, HttpResponse& res, bool changes_state, bool body_read);
  // A command taken: under way until let go.
  struct CommandHold;
  // Counts a command of `session` (a proof's id; "" for clients in this
  // process) whose arguments take `bytes` as under way until the returned
  // hold is let go; nothing once the sessions are sealed, or with `busy` set
  // when as many commands as may be are under way (of the session, or of all).
  std::shared_ptr<CommandHold> take_command(const std::string& name, const std::string& session, uint64_t bytes,
                                            bool& busy);
  void serve_socket(const HttpRequest& req, const Caller& caller, HttpResponse& res);
  void answer_socket_request(std::shared_ptr<HttpRequest> request, const std::string& session_id,
                             std::function<void()> unbound, std::function<void(HttpResponse)> done) override;
  // The `unbound` of a socket's request being answered (answer_socket_request), taken once.
  struct SocketRequestTag;
  std::function<void()> take_socket_unbound(const HttpRequest& req);
  // Takes the request's body; `hold` goes with the answer (until_sent).
  // `unbound` is called when a picture command has left for the picture queue.
  void serve_invoke(HttpRequest& req, HttpResponse& res, std::shared_ptr<CommandHold> hold,
                    std::function<void()> unbound);
  // The command's answer, or its error with the status the page expects.
  std::vector<std::string> waited_for_locked() const;  // commands_mu_ held
  void answer_command(const kivo_lib::commands::CommandTable& table, const std::string& command,
                      const kivo_lib::commands::InvokePayload& payload, std::stop_token caller_gone,
                      HttpResponse& res);
  static void answer_result(kivo::Result<std::string> answer, HttpResponse& res);
  void serve_events(const HttpRequest& req, HttpResponse& res);
  void serve_session(const Caller& caller, HttpResponse& res) const;
  void serve_open(const HttpRequest& req, HttpResponse& res);
  void serve_reopen(const HttpRequest& req, HttpResponse& res);
  void serve_local_file(const HttpRequest& req, HttpResponse& res) const;
  void serve_page(const HttpRequest& req, HttpResponse& res) const;

  // The push path as commands see it, and the files they share with the page.
  class CommandSink final : public kivo_lib::commands::ChannelSink {
   public:
    CommandSink(PushEvents& events, PickedFiles& picked, const LocalFileScope& scope)
        : events_(events), picked_(picked), scope_(scope) {}
    void channel_message(uint64_t channel, uint64_t index, std::string message_json) override {
      events_.channel_message(channel, index, std::move(message_json));
    }
    void channel_end(uint64_t channel, uint64_t index) override { events_.channel_end(channel, index); }
    void event(std::string_view name, std::string_view payload_json) override { events_.emit(name, payload_json); }
    void share_file(const std::string& path) override { picked_.remember(path); }
    std::optional<bool> admits_file(const std::string& path) override { return scope_.open(path).has_value(); }

   private:
    PushEvents& events_;
    PickedFiles& picked_;
    const LocalFileScope& scope_;
  };

  const kivo_lib::commands::CommandTable& table_;
  const kivo_lib::commands::AppState state_;
  const BridgeOptions options_;
  const std::string secret_;
  kivo_lib::commands::CommandTable framework_;
  const CommandGate gate_;
  InterfaceAccess access_;
  // Replaced by a kept key before serving, fixed afterwards.
  AssetLinks asset_links_;
  const std::string launch_id_;
  PickedFiles picked_;
  const LocalFileScope file_scope_;
  PushEvents events_;
  CommandSink command_sink_{events_, picked_, file_scope_};
  // Commands that wait for a picture worker (Execution::InPictureWorker).
  PictureQueue picture_queue_;
  // Admission of commands and the seal of a planned restart, under one lock.
  mutable std::mutex commands_mu_;
  std::condition_variable commands_done_;
  std::multiset<std::string> commands_under_way_;
  // Of those, the ones counted against the bounds (not waiting as pictures).
  size_t counted_commands_ = 0;
  uint64_t command_bytes_ = 0;
  struct CommandUse {
    size_t count = 0;
    uint64_t bytes = 0;
  };
  std::map<std::string, CommandUse> session_commands_;
  bool quitting_ = false;
  std::mutex socket_unbound_mu_;
  std::map<const HttpRequest*, std::function<void()>> socket_unbound_;
  // kRestartWaitingEvent with the commands under way (commands_mu_ held).
  void emit_restart_waiting(bool render);
  // The asset key's pipe while it waits for the exec.
  int handed_key_ = -1;
  // The memfd of the push path's channel entries handed over, while the exec is pending.
  int handed_push_ = -1;
  std::mutex print_mu_;
  std::function<void(const std::string&)> print_address_;
  std::unique_ptr<HttpTransport> transport_;
  // The pages' sockets (page_socket.h), made at start.
  std::unique_ptr<PageSockets> sockets_;
  // Read on the transport's thread by the Host and Origin checks.
  std::atomic<int> port_ = 0;
  // When this image took over a handed-over socket (set before serving).
  std::optional<int64_t> took_over_ms_;
  std::string host_ = "127.0.0.1";

 public:
  // The transport's check of a request's head before its body is read
  // (check_raw_head) with this server's screening and limits, no socket.
  HeadCheck check_raw_head(std::string_view bytes);
};

}  // namespace kivo_lib::bridge
