// Who may use the interface bridge.
//
// A page is opened from a single-use address ("/open?token=<t>"): the
// program prints one for browsers (a fresh one after each use) and mints
// others in-process for its window. A fresh address hands the page, in the
// redirect's fragment (which no server receives), a session secret s, a
// browser key b and the address's id: "/#s=<s>&b=<b>&t=<id>". The page keeps
// s in sessionStorage (this tab) and b in localStorage under the id (every
// tab of this browser on this origin).
//
// Neither ever crosses the wire again. Each request carries a proof instead
// (X-Kivo-Auth: "v1 <sid> <time_ms> <nonce> <w>"): with D = SHA-256(s),
// w = s XOR HMAC-SHA256(D, the request's method, target, port, time, nonce
// and body digest). The bridge keeps D, recomputes the HMAC, unwraps s and
// accepts when SHA-256(s) is D, the time is within two minutes of its clock
// and the nonce was not seen before. A listener that takes the port while
// the program is away learns only masked values bound to one request on
// that port; a reader of the kept file has digests and no secret.
//
// A used address opened again redirects to "/#r=<id>": the page proves b
// (the same form, with b in place of s) in POST /reopen and only then gets
// a new secret. A client that has the address but not b gets nothing; a
// fresh address opens once, from anywhere (that is the printed address's
// job).
//
// A session belongs to the port it was opened on: a program on another port
// refuses it (the page's origin, and its storage, are tied to the port
// anyway). The sessions outlive the program only across a planned restart
// (relaunch, update), which hands its listening socket to the next image so
// the port is never free: the closing image seals the sessions (no proof is
// accepted after) and keeps in the file a floor at or above every proof it
// accepted; the next image refuses every proof at or below it. After any
// other stop the port may have been taken meanwhile: the next start takes a
// port no launch used before and forgets every session, so nothing a program
// on the old port saw, or made its page keep, opens anything. The file is
// 0600, replaced whole, digests only; window sessions never outlive their
// window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/bridge/request_proof.h"

namespace kivo_lib::bridge {

// Where an address is opened: a browser of the user's, or the program's window.
enum class OpenedIn { Browser, Window };

// The address id a reopen request names: {"token":"<32 hex digits>"}.
std::optional<std::string> parse_reopen_request(std::string_view body);

// What opening a fresh address hands out.
struct Opening {
  std::string secret;       // the page's session secret
  std::string browser_key;  // the browser's key for this address
  std::string token_id;     // the address's id
  OpenedIn where = OpenedIn::Browser;
};

// GET /open?token=<t>: a fresh address's opening, or a used one's id.
struct OpenAnswer {
  std::optional<Opening> fresh;
  std::string used_id;  // set when the token was used before
};

class InterfaceAccess {
 public:
  // Without a file nothing outlives the object.
  explicit InterfaceAccess(std::filesystem::path file = {});

  // The port the last launch served on, when the file names one.
  std::optional<int> kept_port() const;
  // The loopback address it served on ("127.0.0.1" for files that name none).
  std::string kept_host() const;
  // Ports earlier launches served on (the newest last).
  std::vector<int> used_ports() const;
  // This launch serves on `host`:`port`. Handed over by a planned restart on
  // the kept address and port, the sessions of that port go on and proofs at
  // or below the kept floor stay refused; otherwise every session is
  // forgotten and no proof made before `now_ms` is taken.
  void begin_launch(const std::string& host, int port, bool handed_over, int64_t now_ms);
  // The planned restart is under way: no proof is accepted from here on, and
  // the file keeps the floor. False when it could not be kept (then the
  // restart must not hand the port over).
  bool seal(int64_t now_ms);
  // The restart failed: this launch goes on.
  void unseal();
  bool sealed() const;

  // A single-use token for an open address. A browser token replaces the
  // last unused one (one printed address is valid at a time).
  std::string mint_token(OpenedIn where);

  // Opens `token` on `port`: a fresh token once; a used one only tells its
  // id (the page then proves its browser key in reopen()).
  OpenAnswer open(std::string_view token, int port);

  // A new session secret for the opening `id` names, when `proof` shows the
  // browser key it handed out and `request` came in on that opening's port.
  std::optional<std::string> reopen(std::string_view id, const AuthProof& proof, const RequestFacts& request,
                                    int64_t now_ms);

  // Where the session the proof names was opened, when the proof holds for
  // `request` (then its nonce is spent); nothing otherwise. The proof's
  // time is weighed against `arrived_ms` (when the request came, before it
  // waited for its turn), `now_ms` when not given.
  std::optional<OpenedIn> caller(const AuthProof& proof, const RequestFacts& request, int64_t now_ms,
                                 std::optional<int64_t> arrived_ms = std::nullopt);

  // The checks that need no body, before it is read: a session of this
  // port, a time within the window, a nonce not yet spent. Spends nothing.
  bool may_be_caller(const AuthProof& proof, int port, int64_t now_ms) const;

  // A proof of a session (or browser key) of `port`, in time but made at or
  // before the floor: a request the page sent while the last image handed
  // over (a browser sends it again when its connection ended unanswered). It
  // is never taken; the page is told to try again with a new one.
  bool made_before_restart(const AuthProof& proof, int port, int64_t now_ms) const;

 private:
  struct Token {
    std::string digest;
    OpenedIn where;
  };
  struct Session {
    std::string digest;  // SHA-256 of the secret
    std::string id;      // proof_id(digest)
  };
  struct Opened {
    std::string token;   // SHA-256 of the address's token
    std::string key;     // SHA-256 of the browser key
    std::string key_id;  // proof_id(key)
    OpenedIn where = OpenedIn::Browser;
    int port = 0;
    std::vector<Session> sessions;
  };
  const Session* session_for(const AuthProof& proof, int port, OpenedIn* where) const;
  // Spends the proof's nonce: false when it was seen (or is older than what was forgotten).
  bool spend_nonce(const AuthProof& proof, int64_t now_ms);
  void load();
  bool save() const;

  const std::filesystem::path file_;
  mutable std::mutex mu_;
  std::vector<Token> tokens_;
  std::vector<Opened> openings_;
  std::optional<int> port_;
  std::string host_ = "127.0.0.1";
  // Nonces of accepted proofs within the window, by time; proofs at or
  // before floor_ms_ are refused once the oldest had to be dropped.
  std::unordered_set<std::string> seen_;
  std::multimap<int64_t, std::string> seen_by_time_;
  int64_t floor_ms_ = INT64_MIN;
  // The file's floor, and the newest accepted proof's time.
  int64_t kept_floor_ms_ = INT64_MIN;
  int64_t newest_accepted_ms_ = INT64_MIN;
  std::vector<int> used_ports_;
  bool sealed_ = false;
};

}  // namespace kivo_lib::bridge
