/*
 * Trades one-time tokens for session secrets, checks the proofs that later requests carry, and
 * keeps browser openings in a JSON file across restarts. mint_token() makes a token, open() spends
 * it for a secret and a browser key, reopen() takes proof of that key for a further secret, and
 * caller() takes proof of a secret. What is stored are digests; the plain values go to the caller.
 * begin_launch() sets port, host and time floor, while seal() stops acceptance and writes the
 * floor for the next process. Openings, floors and spent nonces are shared under mu_, which
 * save(), session_for() and spend_nonce() expect to be held.
 */
#include "app/bridge/interface_access.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <nlohmann/json.hpp>

#include "app/bridge/bridge_secret.h"
#include "core/files/atomic_file.h"
#include "platform/json/value.h"

namespace kivo_lib::bridge {
namespace {

// Kept at most; the oldest go first.
constexpr size_t kMaxTokens = 16;
constexpr size_t kMaxOpenings = 64;
constexpr size_t kMaxSessionsPerOpening = 32;
// Nonces remembered at most (only accepted proofs enter).
constexpr size_t kMaxNonces = 16384;
// Ports of earlier launches kept at most.
constexpr size_t kMaxUsedPorts = 1024;
// A session file larger than this is not ours.
constexpr off_t kMaxFileSize = 1 << 20;

// Appends first and trims from the front, so the value just added survives. With `most` 3, adding
// d to a, b, c leaves b, c, d.
template <typename T>
void keep_newest(std::vector<T>& list, T value, size_t most) {
  list.push_back(std::move(value));
  if (list.size() > most) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(most));
}

// A node that is no array gives an empty list, and malformed entries are skipped singly, so one
// bad digest does not cost the others.
std::vector<std::string> digest_list(const nlohmann::json& node, size_t most) {
  std::vector<std::string> out;
  if (!node.is_array()) return out;
  for (const auto& item : node) {
    if (item.is_string() && is_hex64(item.get_ref<const std::string&>())) {
      keep_newest(out, item.get<std::string>(), most);
    }
  }
  return out;
}

// The pointer returned points into `node` and holds only while that value lives unchanged; nullptr
// covers a missing field, another type and a malformed digest alike.
const std::string* hex64_field(const nlohmann::json& node, const char* name) {
  auto it = node.find(name);
  if (it == node.end() || !it->is_string() || !is_hex64(it->get_ref<const std::string&>())) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The key a proof carries, when it is the one whose digest is `key_digest`.
bool proves(const AuthProof& proof, std::string_view key_digest, const RequestFacts& request) {
  // The mask depends on the stored digest and on the request, time and nonce, so a masked key
  // moved to another request unmasks to something else. The digest alone does not pass: the
  // unmasked key must hash back to it.
  const std::string mask = hmac_sha256_hex(key_digest, proof_message(request, proof.time_ms, proof.nonce));
  const std::string key = xor_hex(proof.masked, mask);
  return !key.empty() && same_secret(key_digest, sha256_hex(key));
}

// Both ends count as inside, and times ahead of now_ms are taken up to the same distance.
// spend_nonce() forgets with a strict "<", so a nonce exactly at the old end is still remembered.
bool in_window(int64_t time_ms, int64_t now_ms) {
  return time_ms >= now_ms - kProofWindowMs && time_ms <= now_ms + kProofWindowMs;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // Checked on the open descriptor rather than the path, so the file measured is the one read,
  // even if the path is replaced in between.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileSize) {
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t filled = 0;
    while (filled < text.size()) {
      const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      // End of file or an error ends the loop early; the resize below then cuts off the zero bytes
      // that were never filled.
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
    }
    text.resize(filled);
    out = std::move(text);
  }
  ::close(fd);
  return out;
}

}  // namespace

// The size is checked before any parsing. The value must be 32 lower-case hex digits, the form
// reopen() demands of its `id`.
std::optional<std::string> parse_reopen_request(std::string_view body) {
  if (body.size() > 4096) return std::nullopt;
  auto value = kivo::json::parse_value(body);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("token");
  if (it == value->end() || !it->is_string() || !is_lower_hex(it->get_ref<const std::string&>(), 32)) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// An empty path means nothing is kept: load() is skipped here and save() reports success without
// writing. load() takes no lock, as no other thread can hold the object yet.
InterfaceAccess::InterfaceAccess(std::filesystem::path file) : file_(std::move(file)) {
  if (!file_.empty()) load();
}

std::optional<int> InterfaceAccess::kept_port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::string InterfaceAccess::kept_host() const {
  std::lock_guard lock(mu_);
  return host_;
}

std::vector<int> InterfaceAccess::used_ports() const {
  std::lock_guard lock(mu_);
  return used_ports_;
}

// The earlier floor is carried on only for a handover on the same port and host with a known
// floor. Otherwise a start at 5000 sets the floor to 4999: a proof made at 4999 is refused, one
// made at 5000 can pass.
void InterfaceAccess::begin_launch(const std::string& host, int port, bool handed_over, int64_t now_ms) {
  std::lock_guard lock(mu_);
  if (handed_over && port_ == port && host_ == host && kept_floor_ms_ != INT64_MIN) {
    // Proofs the page made while the port changed hands were never taken.
    floor_ms_ = kept_floor_ms_;
    std::erase_if(openings_, [port](const Opened& o) { return o.port != port; });
  } else {
    // No session is left, and nothing made before this start is taken (a
    // page's proof made in this very millisecond came after it).
    floor_ms_ = now_ms - 1;
    openings_.clear();
  }
  kept_floor_ms_ = floor_ms_;
  port_ = port;
  host_ = host;
  // Erased before being added again, so a reused port moves to the newest end and appears once.
  std::erase(used_ports_, port);
  keep_newest(used_ports_, port, kMaxUsedPorts);
  save();
}

// Raises only the floor meant for the next process; floor_ms_ stays, so unseal() resumes with the
// former one. With a kept floor of 900, now 1000 and a newest accepted proof of 1003, 1003 is
// written: a proof may be dated ahead of this clock, and 999 would let it be replayed after the
// handover.
bool InterfaceAccess::seal(int64_t now_ms) {
  std::lock_guard lock(mu_);
  sealed_ = true;
  // Every proof taken was made by now (the page shares this clock), or is
  // the newest taken.
  kept_floor_ms_ = std::max({kept_floor_ms_, now_ms - 1, newest_accepted_ms_});
  return save();
}

void InterfaceAccess::unseal() {
  std::lock_guard lock(mu_);
  sealed_ = false;
}

bool InterfaceAccess::sealed() const {
  std::lock_guard lock(mu_);
  return sealed_;
}

// Only the digest stays here, so the token returned cannot be read back later. Unspent tokens are
// not part of what save() writes and end with the process.
std::string InterfaceAccess::mint_token(OpenedIn where) {
  std::string token = new_launch_secret();
  std::lock_guard lock(mu_);
  // A new Browser token voids the earlier unspent one; tokens for other places pile up until
  // kMaxTokens pushes out the oldest.
  if (where == OpenedIn::Browser) {
    std::erase_if(tokens_, [](const Token& t) { return t.where == OpenedIn::Browser; });
  }
  if (tokens_.size() >= kMaxTokens) tokens_.erase(tokens_.begin());
  tokens_.push_back({sha256_hex(token), where});
  return token;
}

// Gives one of three answers: `fresh` for an unspent token, `used_id` for one whose opening is
// still kept, or neither when the token is empty or unknown or the object is sealed.
OpenAnswer InterfaceAccess::open(std::string_view token, int port) {
  OpenAnswer answer;
  if (token.empty()) return answer;
  const std::string digest = sha256_hex(token);
  std::lock_guard lock(mu_);
  if (sealed_) return answer;
  std::optional<size_t> fresh;
  for (size_t i = 0; i < tokens_.size(); ++i) {
    if (same_secret(tokens_[i].digest, digest)) fresh = i;
  }
  if (!fresh) {
    for (const Opened& o : openings_) {
      if (same_secret(o.token, digest)) answer.used_id = token_id(token);
    }
    return answer;
  }
  Opening opening{new_launch_secret(), new_launch_secret(), token_id(token), tokens_[*fresh].where};
  // Removing the token under the same lock that found it makes it good for one opening, even when
  // two requests bring it at once.
  tokens_.erase(tokens_.begin() + static_cast<std::ptrdiff_t>(*fresh));
  Opened record;
  record.token = digest;
  record.key = sha256_hex(opening.browser_key);
  record.key_id = proof_id(record.key);
  record.where = opening.where;
  record.port = port;
  const std::string secret_digest = sha256_hex(opening.secret);
  record.sessions.push_back({secret_digest, proof_id(secret_digest)});
  keep_newest(openings_, std::move(record), kMaxOpenings);
  // save() leaves other openings out, so writing the file for them would change nothing.
  if (opening.where == OpenedIn::Browser) save();
  answer.fresh = std::move(opening);
  return answer;
}

// Adds a session to an opening already made, on proof of its browser key. Earlier sessions stay
// valid until the count passes kMaxSessionsPerOpening, when the oldest goes.
std::optional<std::string> InterfaceAccess::reopen(std::string_view id, const AuthProof& proof,
                                                   const RequestFacts& request, int64_t now_ms) {
  if (!is_lower_hex(id, 32) || !in_window(proof.time_ms, now_ms)) return std::nullopt;
  std::lock_guard lock(mu_);
  if (sealed_) return std::nullopt;
  Opened* found = nullptr;
  for (Opened& o : openings_) {
    if (o.port == request.port && o.token.starts_with(id) && o.key_id == proof.id) found = &o;
  }
  // The nonce is spent last, so a proof that fails the key check neither uses it up nor fills the
  // memory of nonces. `found` stays valid because spend_nonce() leaves openings_ alone.
  if (found == nullptr || !proves(proof, found->key, request) || !spend_nonce(proof, now_ms)) return std::nullopt;
  std::string secret = new_launch_secret();
  const std::string digest = sha256_hex(secret);
  keep_newest(found->sessions, Session{digest, proof_id(digest)}, kMaxSessionsPerOpening);
  if (found->where == OpenedIn::Browser) save();
  return secret;
}

// Matches by id alone, which proves nothing yet. The pointer leads into openings_, so it must not
// outlive the lock, and `*where` is left untouched when nothing matches.
const InterfaceAccess::Session* InterfaceAccess::session_for(const AuthProof& proof, int port,
                                                             OpenedIn* where) const {
  const Session* found = nullptr;
  for (const Opened& o : openings_) {
    if (o.port != port) continue;
    for (const Session& s : o.sessions) {
      if (s.id == proof.id) {
        found = &s;
        *where = o.where;
      }
    }
  }
  return found;
}

// A first look that needs no request facts: it neither checks the masked key nor spends the nonce.
// True therefore means only that caller() may still accept the proof.
bool InterfaceAccess::may_be_caller(const AuthProof& proof, int port, int64_t now_ms) const {
  if (!in_window(proof.time_ms, now_ms)) return false;
  std::lock_guard lock(mu_);
  OpenedIn where;
  return !sealed_ && session_for(proof, port, &where) != nullptr && proof.time_ms > floor_ms_ &&
         !seen_.contains(proof.id + proof.nonce);
}

// Tells a proof refused for its age against the floor from one with an unknown id; session and
// browser key ids both count. The key is not checked. spend_nonce() raises the floor too, so true
// does not always mean a restart.
bool InterfaceAccess::made_before_restart(const AuthProof& proof, int port, int64_t now_ms) const {
  if (!in_window(proof.time_ms, now_ms)) return false;
  std::lock_guard lock(mu_);
  if (proof.time_ms > floor_ms_) return false;
  OpenedIn where;
  if (session_for(proof, port, &where) != nullptr) return true;
  return std::any_of(openings_.begin(), openings_.end(),
                     [&](const Opened& o) { return o.port == port && o.key_id == proof.id; });
}

std::optional<OpenedIn> InterfaceAccess::caller(const AuthProof& proof, const RequestFacts& request,
                                                int64_t now_ms, std::optional<int64_t> arrived_ms) {
  // Weighed at arrival when that is known: a proof made at 1000 that arrived at 1010 is judged
  // against 1010, however long it then waited for a worker.
  if (!in_window(proof.time_ms, arrived_ms.value_or(now_ms))) return std::nullopt;
  std::lock_guard lock(mu_);
  if (sealed_) return std::nullopt;
  OpenedIn where = OpenedIn::Browser;
  const Session* session = session_for(proof, request.port, &where);
  if (session == nullptr || !proves(proof, session->digest, request) || !spend_nonce(proof, now_ms)) {
    return std::nullopt;
  }
  return where;
}

// Expects a proof whose key has been checked already. Returns false for one at or below the floor
// or already spent; otherwise records it.
bool InterfaceAccess::spend_nonce(const AuthProof& proof, int64_t now_ms) {
  // Proofs older than the window are refused anyway: their nonces can go.
  while (!seen_by_time_.empty() && seen_by_time_.begin()->first < now_ms - kProofWindowMs) {
    // A request that came in time and waited since must not find it gone:
    // proofs up to a forgotten one's time are refused from here on.
    floor_ms_ = std::max(floor_ms_, seen_by_time_.begin()->first);
    seen_.erase(seen_by_time_.begin()->second);
    seen_by_time_.erase(seen_by_time_.begin());
  }
  // Must follow the loop above, which may have just raised the floor. If a nonce of time 100 was
  // forgotten there, a waiting proof of time 100 is refused here, while one of 101 goes on to the
  // check for repeats.
  if (proof.time_ms <= floor_ms_) return false;
  std::string key = proof.id + proof.nonce;
  if (!seen_.insert(key).second) return false;
  // The set took its own copy of the key, so this one can be moved. Both containers must gain and
  // lose the same entries, as the time order is what finds the oldest in the set.
  seen_by_time_.emplace(proof.time_ms, std::move(key));
  newest_accepted_ms_ = std::max(newest_accepted_ms_, proof.time_ms);
  if (seen_.size() > kMaxNonces) {
    // Forgetting a nonce within the window would let it be replayed: refuse
    // everything up to its time instead.
    floor_ms_ = std::max(floor_ms_, seen_by_time_.begin()->first);
    seen_.erase(seen_by_time_.begin()->second);
    seen_by_time_.erase(seen_by_time_.begin());
  }
  return true;
}

// A file that cannot be opened or is unfit leaves the defaults silently, and broken JSON is
// reported. Past that, each field is judged by itself, so one bad value does not discard the rest.
void InterfaceAccess::load() {
  const auto text = read_small_file(file_);
  if (!text) return;
  auto value = kivo::json::parse_value(*text);
  if (!value || !value->is_object()) {
    std::cerr << "interface bridge: the kept sessions could not be read; they start anew" << std::endl;
    return;
  }
  const nlohmann::json& root = *value;
  if (auto it = root.find("port"); it != root.end() && it->is_number_integer()) {
    // Read at 64 bits before the range check: narrowed to int first, 4294967376 would commonly
    // turn into 80 and pass as a port.
    const auto port = it->get<int64_t>();
    if (port > 0 && port < 65536) port_ = static_cast<int>(port);
  }
  if (auto it = root.find("ports"); it != root.end() && it->is_array()) {
    for (const auto& node : *it) {
      if (!node.is_number_integer()) continue;
      const auto port = node.get<int64_t>();
      if (port > 0 && port < 65536) keep_newest(used_ports_, static_cast<int>(port), kMaxUsedPorts);
    }
  }
  if (auto it = root.find("address"); it != root.end() && it->is_string()) {
    const std::string host = it->get<std::string>();
    in_addr parsed{};
    if (::inet_pton(AF_INET, host.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127) host_ = host;
  }
  if (auto it = root.find("floor"); it != root.end() && it->is_number_integer()) {
    // Only the kept floor is filled in; begin_launch() decides whether it becomes the one in
    // force.
    kept_floor_ms_ = it->get<int64_t>();
  }
  // Records of an older form (without a port or a browser key) are left behind.
  if (auto it = root.find("openings"); it != root.end() && it->is_array()) {
    for (const auto& node : *it) {
      if (!node.is_object()) continue;
      const std::string* token = hex64_field(node, "token");
      const std::string* key = hex64_field(node, "key");
      auto port = node.find("port");
      if (token == nullptr || key == nullptr || port == node.end() || !port->is_number_integer()) continue;
      const auto port_number = port->get<int64_t>();
      if (port_number <= 0 || port_number >= 65536) continue;
      Opened o;
      o.token = *token;
      o.key = *key;
      o.key_id = proof_id(o.key);
      o.port = static_cast<int>(port_number);
      // An opening without this list is still kept, since its browser key is enough for reopen().
      // Ids are derived again from the digests, as the file does not hold them.
      if (auto s = node.find("secrets"); s != node.end()) {
        for (std::string& digest : digest_list(*s, kMaxSessionsPerOpening)) {
          std::string id = proof_id(digest);
          o.sessions.push_back({std::move(digest), std::move(id)});
        }
      }
      keep_newest(openings_, std::move(o), kMaxOpenings);
    }
  }
}

bool InterfaceAccess::save() const {
  if (file_.empty()) return true;
  nlohmann::json root = nlohmann::json::object();
  if (port_) root["port"] = *port_;
  root["address"] = host_;
  root["ports"] = used_ports_;
  // INT64_MIN marks an unknown floor. Leaving the field out keeps that apart from a real one, and
  // begin_launch() then refuses to carry sessions on.
  if (kept_floor_ms_ != INT64_MIN) root["floor"] = kept_floor_ms_;
  nlohmann::json list = nlohmann::json::array();
  for (const Opened& o : openings_) {
    if (o.where != OpenedIn::Browser) continue;
    nlohmann::json secrets = nlohmann::json::array();
    for (const Session& s : o.sessions) secrets.push_back(s.digest);
    list.push_back({{"token", o.token}, {"key", o.key}, {"port", o.port}, {"secrets", std::move(secrets)}});
  }
  root["openings"] = std::move(list);
  ::mkdir(file_.parent_path().c_str(), 0700);
  // The atomic writer's temporary name is one the start-up sweep removes
  // when a kill lands between writing and renaming.
  if (auto written = kivo_core::files::write_file_atomic(file_.string(), root.dump() + "\n", 0600); !written) {
    // seal() hands this failure to its caller; begin_launch(), open() and reopen() go on with what
    // is in memory.
    std::cerr << "interface bridge: the sessions could not be kept in " << file_.string() << ": "
              << written.error() << std::endl;
    return false;
  }
  return true;
}

}  // namespace kivo_lib::bridge
