#include "service-client/tests/fake/fake_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "service-client/tests/fake/fake_bodies.h"

namespace kivo_fake {

namespace {

std::string dump(const ojson& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

FakeResponse json_reply(int status, const ojson& v) {
  FakeResponse r;
  r.status = status;
  r.body = dump(v);
  r.content_type = "application/json";
  return r;
}

FakeResponse message_reply(int status, const std::string& message) { return json_reply(status, ojson{{"message", message}}); }

// A failure whose body is a bare JSON string.
FakeResponse string_reply(int status, const std::string& text) { return json_reply(status, ojson(text)); }

FakeResponse empty_list_reply(int status) { return json_reply(status, ojson::array()); }

FakeResponse unauthorized() { return message_reply(401, "Unauthorized"); }

// Checks the content type and the body of a request against a record shape.
std::optional<nlohmann::json> body_of(const FakeRequest& request, const std::string& record, FakeResponse& refusal) {
  const std::string* type = request.header("content-type");
  if (!type || *type != "application/json") {
    refusal = message_reply(415, "expected content type application/json");
    return std::nullopt;
  }
  std::string error;
  auto body = parse_body(request.body, error);
  if (!body || !check_body(body_shape(record), *body, error)) {
    refusal = message_reply(422, error);
    return std::nullopt;
  }
  return body;
}

bool is(const FakeRequest& r, const char* method, std::initializer_list<const char*> path) {
  if (r.method != method || r.segments.size() != path.size()) return false;
  size_t i = 0;
  for (const char* p : path) {
    if (std::string(p) != "*" && r.segments[i] != p) return false;
    ++i;
  }
  return true;
}

std::string quoted_file_name(const std::string& name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

ojson FakeService::state_json() const {
  ojson s;
  s["clock_ms"] = clock_ms_;
  s["counters"] = counters_;
  s["users"] = ojson::array();
  for (const auto& [id, u] : users_) {
    ojson j = user_json(u);
    j["art_cloud_set"] = u.art_cloud.has_value();
    j["password"] = u.password;
    j["token"] = u.token;
    j["cards"] = u.cards;
    j["name_set"] = u.name.has_value();
    s["users"].push_back(j);
  }
  s["workers"] = workers_;
  s["farms"] = farms_;
  s["network_renders"] = network_renders_;
  s["network_render_updates"] = network_render_updates_;
  s["files"] = ojson::array();
  for (const auto& [id, kinds] : files_) {
    for (const auto& [kind, list] : kinds) {
      for (const StoredFile& f : list) {
        s["files"].push_back(ojson{{"id", id}, {"kind", kind}, {"name", f.name}, {"content", to_hex(f.content)}});
      }
    }
  }
  s["profile_images"] = ojson::object();
  for (const auto& [id, f] : profile_images_) s["profile_images"][id] = {f.name, to_hex(f.content)};
  s["payment_intents"] = payment_intents_;
  s["reset_codes"] = reset_codes_;
  return s;
}

void FakeService::restore_state(const ojson& s) {
  clock_ms_ = s["clock_ms"];
  counters_ = s["counters"].get<std::map<std::string, uint64_t>>();
  for (const ojson& j : s["users"]) {
    User u;
    u.id = j["id"];
    u.created_at = j["created_at"];
    u.updated_at = j["updated_at"];
    u.status = j["status"];
    u.admin = j["admin"];
    if (j["name_set"].get<bool>()) u.name = j["name"].get<std::string>();
    u.display_name = j["display_name"];
    if (j.contains("phone")) u.phone = j["phone"].get<std::string>();
    u.email = j["email"];
    if (j.contains("vibe")) u.vibe = j["vibe"].get<std::string>();
    u.verified = j["verified"];
    if (j["art_cloud_set"].get<bool>()) u.art_cloud = j["art_cloud"]["enabled"].get<bool>();
    u.available = j["credits"]["available"];
    u.reserved = j["credits"]["reserved"];
    u.password = j["password"];
    u.token = j["token"];
    for (const ojson& c : j["cards"]) u.cards.push_back(c);
    users_[u.id] = u;
  }
  for (auto it = s["workers"].begin(); it != s["workers"].end(); ++it) workers_[it.key()] = it.value();
  for (auto it = s["farms"].begin(); it != s["farms"].end(); ++it) farms_[it.key()] = it.value();
  for (auto it = s["network_renders"].begin(); it != s["network_renders"].end(); ++it) {
    network_renders_[it.key()] = it.value();
  }
  for (auto it = s["network_render_updates"].begin(); it != s["network_render_updates"].end(); ++it) {
    for (const ojson& u : it.value()) network_render_updates_[it.key()].push_back(u);
  }
  for (const ojson& f : s["files"]) {
    files_[f["id"].get<std::string>()][f["kind"].get<std::string>()].push_back(
        {f["name"].get<std::string>(), from_hex(f["content"].get<std::string>())});
  }
  for (auto it = s["profile_images"].begin(); it != s["profile_images"].end(); ++it) {
    profile_images_[it.key()] = {it.value()[0].get<std::string>(), from_hex(it.value()[1].get<std::string>())};
  }
  payment_intents_ = s["payment_intents"].get<std::map<std::string, int64_t>>();
  reset_codes_ = s["reset_codes"].get<std::map<std::string, std::string>>();
}

void FakeService::keep_state_in(const std::string& path) {
  std::lock_guard lock(mu_);
  state_file_ = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  const ojson state = ojson::parse(text.str(), nullptr, false);
  if (!state.is_discarded()) restore_state(state);
}

// Written whole to a temporary file and renamed, so a killed fake leaves the
// previous state intact.
void FakeService::save_state() {
  if (state_file_.empty()) return;
  const std::string temp = state_file_ + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << dump(state_json());
  }
  std::rename(temp.c_str(), state_file_.c_str());
}

int64_t FakeService::now() { return clock_ms_++; }

std::string FakeService::next_id(const std::string& prefix) { return prefix + std::to_string(++counters_[prefix]); }

FakeService::User* FakeService::authenticate(const FakeRequest& request) {
  const std::string* header = request.header("x-api-key");
  if (!header || header->empty()) return nullptr;
  std::string token = *header;
  const size_t blank = token.rfind(' ');
  if (blank != std::string::npos) token = token.substr(blank + 1);  // "<prefix> <key>"
  for (auto& [id, u] : users_) {
    if (!u.token.empty() && u.token == token) return &u;
  }
  return nullptr;
}

FakeService::User* FakeService::user_by_email(const std::string& email) {
  for (auto& [id, u] : users_) {
    if (u.email == email) return &u;
  }
  return nullptr;
}

ojson FakeService::user_json(const User& u) const {
  ojson j;
  j["id"] = u.id;
  j["created_at"] = u.created_at;
  j["updated_at"] = u.updated_at;
  j["status"] = u.status;
  j["admin"] = u.admin;
  if (u.name) j["name"] = *u.name;
  j["display_name"] = u.display_name;
  if (u.phone) j["phone"] = *u.phone;
  j["email"] = u.email;
  if (u.vibe) j["vibe"] = *u.vibe;
  j["verified"] = u.verified;
  if (u.art_cloud) j["art_cloud"] = ojson{{"enabled", *u.art_cloud}};
  j["credits"] = ojson{{"available", u.available}, {"reserved", u.reserved}};
  return j;
}

ojson FakeService::farm_json(const std::string& id) const { return farms_.at(id); }

ojson FakeService::worker_json(const std::string& id, bool with_farm) const {
  ojson w = workers_.at(id);
  if (with_farm && w.contains("farm_id") && farms_.count(w["farm_id"].get<std::string>())) {
    w["farm"] = farm_json(w["farm_id"].get<std::string>());
  }
  return w;
}

// Paging and a simple equality search over one field.
ojson FakeService::list_window(const std::vector<ojson>& all, const FakeRequest& request,
                               const std::string& prefix) const {
  std::vector<ojson> kept;
  const auto search = request.query_value(prefix + "search");
  const auto field = request.query_value(prefix + "search_field");
  for (const ojson& item : all) {
    if (search && field && (!item.contains(*field) || item[*field].dump() != ojson(*search).dump())) continue;
    kept.push_back(item);
  }
  size_t offset = 0;
  size_t limit = kept.size();
  if (auto v = request.query_value(prefix + "offset")) offset = std::stoul(*v);
  if (auto v = request.query_value(prefix + "limit")) limit = std::stoul(*v);
  ojson out = ojson::array();
  for (size_t i = offset; i < kept.size() && out.size() < limit; ++i) out.push_back(kept[i]);
  return out;
}

FakeResponse FakeService::handle(const FakeRequest& request) {
  if (!request.segments.empty() && request.segments[0] == "__fake") {
    std::lock_guard lock(mu_);
    FakeResponse reply = admin(request);
    if (request.method != "GET") save_state();
    return reply;
  }
  journal_.record(request);
  auto fault = faults_.take(request);
  if (fault && fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  if (fault && fault->response) return *fault->response;
  std::lock_guard lock(mu_);
  FakeResponse reply = operation(request);
  if (request.method != "GET") save_state();
  return reply;
}

FakeResponse FakeService::admin(const FakeRequest& request) {
  std::string error;
  auto body_json = [&]() -> nlohmann::json {
    if (request.body.empty()) return nlohmann::json::object();
    return nlohmann::json::parse(request.body, nullptr, false);
  };
  if (is(request, "GET", {"__fake", "journal"})) return json_reply(200, journal_.entries());
  if (is(request, "DELETE", {"__fake", "journal"})) {
    journal_.clear();
    return json_reply(200, ojson::object());
  }
  if (is(request, "POST", {"__fake", "faults"})) {
    auto rule = Faults::parse(body_json(), error);
    if (!rule) return message_reply(400, error);
    faults_.add(std::move(*rule));
    return json_reply(200, ojson::object());
  }
  if (is(request, "DELETE", {"__fake", "faults"})) {
    faults_.clear();
    return json_reply(200, ojson::object());
  }
  if (is(request, "POST", {"__fake", "clock"})) {
    clock_ms_ = body_json().value("now_ms", clock_ms_);
    return json_reply(200, ojson{{"now_ms", clock_ms_}});
  }
  if (is(request, "POST", {"__fake", "shutdown"})) {
    shutdown_ = true;
    return json_reply(200, ojson::object());
  }
  if (is(request, "POST", {"__fake", "users"})) {
    const nlohmann::json b = body_json();
    User u;
    u.id = next_id("u");
    u.created_at = u.updated_at = now();
    u.email = b.value("email", u.id + "@example.test");
    u.password = b.value("password", std::string("pw"));
    u.display_name = b.value("display_name", u.email);
    u.admin = b.value("admin", false);
    u.verified = b.value("verified", true);
    u.available = b.value("available", 0.0);
    u.token = b.value("token", "key-" + u.id);
    users_[u.id] = u;
    return json_reply(200, ojson{{"id", u.id}, {"token", u.token}});
  }
  if (is(request, "POST", {"__fake", "cards"})) {
    const nlohmann::json b = body_json();
    auto it = users_.find(b.value("user_id", std::string()));
    if (it == users_.end()) return message_reply(404, "no such user");
    it->second.cards.push_back(ojson{{"stripe_id", b.value("stripe_id", std::string("pm_1"))},
                                     {"brand", b.value("brand", std::string("visa"))},
                                     {"last_4", b.value("last_4", std::string("4242"))}});
    return json_reply(200, ojson::object());
  }
  if (is(request, "POST", {"__fake", "profile_image"})) {
    const nlohmann::json b = body_json();
    profile_images_[b.value("user_id", std::string())] = {b.value("name", std::string("me.png")),
                                                          b.value("content", std::string())};
    return json_reply(200, ojson::object());
  }
  if (is(request, "POST", {"__fake", "files"})) {
    const nlohmann::json b = body_json();
    files_[b.value("network_render_id", std::string())][b.value("kind", std::string("file"))].push_back(
        {b.value("name", std::string("out.png")), b.value("content", std::string())});
    return json_reply(200, ojson::object());
  }
  // Records put in place as given (fields the test leaves out get defaults).
  if (is(request, "POST", {"__fake", "network_renders"})) {
    ojson n = ojson::parse(request.body, nullptr, false);
    if (!n.is_object()) return message_reply(400, "expected a network render object");
    if (!n.contains("id")) n["id"] = next_id("nr");
    if (!n.contains("created_at")) n["created_at"] = now();
    if (!n.contains("updated_at")) n["updated_at"] = n["created_at"];
    if (!n.contains("status")) n["status"] = "QUEUED";
    if (!n.contains("render")) n["render"] = ojson{{"status", "QUEUED"}, {"img2imgstrength", 0.0}};
    network_renders_[n["id"].get<std::string>()] = n;
    return json_reply(200, n);
  }
  if (is(request, "POST", {"__fake", "workers"})) {
    ojson w = ojson::parse(request.body, nullptr, false);
    if (!w.is_object()) return message_reply(400, "expected a worker object");
    if (!w.contains("id")) w["id"] = next_id("w");
    if (!w.contains("created_at")) w["created_at"] = now();
    if (!w.contains("updated_at")) w["updated_at"] = w["created_at"];
    if (!w.contains("status")) w["status"] = "INACTIVE";
    if (!w.contains("kind")) w["kind"] = "PEER";
    workers_[w["id"].get<std::string>()] = w;
    return json_reply(200, w);
  }
  if (is(request, "GET", {"__fake", "state"})) {
    ojson s;
    s["now_ms"] = clock_ms_;
    s["users"] = ojson::object();
    for (const auto& [id, u] : users_) {
      ojson j = user_json(u);
      j["password"] = u.password;
      s["users"][id] = j;
    }
    s["workers"] = ojson::object();
    for (const auto& [id, w] : workers_) s["workers"][id] = w;
    s["farms"] = ojson::object();
    for (const auto& [id, f] : farms_) s["farms"][id] = f;
    s["network_renders"] = ojson::object();
    for (const auto& [id, n] : network_renders_) s["network_renders"][id] = n;
    s["network_render_updates"] = ojson::object();
    for (const auto& [id, list] : network_render_updates_) s["network_render_updates"][id] = list;
    s["files"] = ojson::object();
    for (const auto& [id, kinds] : files_) {
      for (const auto& [kind, list] : kinds) {
        for (const StoredFile& f : list) {
          s["files"][id][kind].push_back(ojson{{"name", f.name}, {"content", f.content}});
        }
      }
    }
    s["reset_codes"] = ojson::object();
    for (const auto& [code, user] : reset_codes_) s["reset_codes"][code] = user;
    return json_reply(200, s);
  }
  return message_reply(404, "no such administrative route");
}

FakeResponse FakeService::operation(const FakeRequest& r) {
  FakeResponse refusal;
  const auto& seg = r.segments;

  // ---- account, no key ----
  if (is(r, "POST", {"register"})) {
    auto b = body_of(r, "RegisterUser", refusal);
    if (!b) return refusal;
    if (user_by_email((*b)["email"])) return empty_list_reply(409);
    User u;
    u.id = next_id("u");
    u.created_at = u.updated_at = now();
    u.email = (*b)["email"];
    u.password = (*b)["password"];
    if (b->contains("name")) u.name = (*b)["name"].get<std::string>();
    u.display_name = u.name ? *u.name : u.email;
    users_[u.id] = u;
    return json_reply(200, user_json(u));
  }
  if (is(r, "POST", {"api-login"})) {
    auto b = body_of(r, "ApiLoginRequest", refusal);
    if (!b) return refusal;
    User* u = user_by_email((*b)["email"]);
    if (!u || u->password != (*b)["password"]) return message_reply(401, "invalid credentials");
    if (u->token.empty()) u->token = "key-" + u->id + "-" + std::to_string(now());
    return json_reply(200, ojson{{"token", u->token}});
  }
  if (is(r, "POST", {"logout"})) {
    FakeResponse ok;
    ok.status = 200;
    return ok;
  }
  if (is(r, "POST", {"password-reset"})) {
    auto b = body_of(r, "UserRequestPasswordReset", refusal);
    if (!b) return refusal;
    if (User* u = user_by_email((*b)["email"])) reset_codes_[next_id("code-")] = u->id;
    return json_reply(200, ojson::object());
  }
  if (is(r, "POST", {"password-set"})) {
    auto b = body_of(r, "UserActivatePasswordReset", refusal);
    if (!b) return refusal;
    auto it = reset_codes_.find((*b)["code"]);
    if (it == reset_codes_.end()) return string_reply(404, "Invalid reset code");
    users_[it->second].password = (*b)["new_password"];
    reset_codes_.erase(it);
    return json_reply(200, ojson::object());
  }
  if (is(r, "GET", {"users", "*"})) {
    auto it = users_.find(seg[1]);
    if (it == users_.end()) return string_reply(404, "User not found");
    return json_reply(200, user_json(it->second));
  }
  if (is(r, "GET", {"workers", "*"})) {
    if (!workers_.count(seg[1])) return string_reply(404, "Worker not found");
    return json_reply(200, worker_json(seg[1], true));
  }
  if (is(r, "GET", {"workers_machine", "*"})) {
    for (const auto& [id, w] : workers_) {
      if (w.value("machine_id", std::string()) == seg[1]) return json_reply(200, worker_json(id, true));
    }
    return string_reply(404, "Worker not found");
  }
  if (is(r, "GET", {"farms", "*"})) {
    if (!farms_.count(seg[1])) return string_reply(404, "Farm not found");
    return json_reply(200, farm_json(seg[1]));
  }
  if (is(r, "GET", {"network_renders", "*"})) {
    if (!network_renders_.count(seg[1])) return string_reply(404, "Network render not found");
    return json_reply(200, network_renders_[seg[1]]);
  }
  if (is(r, "GET", {"network_renders_ready"})) {
    const auto worker_id = r.query_value("worker_id");
    if (!worker_id || !workers_.count(*worker_id)) return message_reply(404, "Worker not found");
    std::vector<ojson> ready;
    for (const auto& [id, n] : network_renders_) {
      const bool free = !n.contains("worker_id") || n["worker_id"] == *worker_id;
      if (n["status"] == "QUEUED" && free) ready.push_back(n);
    }
    return json_reply(200, list_window(ready, r, "_"));
  }
  if (r.method == "GET" && seg.size() >= 2 && seg[0] == "network_renders_file") {
    // A network render id (its latest file), or an entry of render_files.
    if (seg.size() == 2 && network_renders_.count(seg[1])) return download("file", seg[1]);
    std::string entry = seg[1];
    for (size_t i = 2; i < seg.size(); ++i) entry += "/" + seg[i];
    return render_file(entry);
  }
  if (is(r, "GET", {"network_renders_img2img", "*"})) return download("img2img", seg[1]);
  if (is(r, "GET", {"network_renders_img2img2", "*"})) return download("img2img2", seg[1]);
  if (is(r, "GET", {"profile_image", "*"})) {
    auto it = profile_images_.find(seg[1]);
    if (it == profile_images_.end()) return empty_list_reply(404);
    FakeResponse f;
    f.body = it->second.content;
    f.content_type = "image/png";
    f.headers.emplace_back("Content-Disposition", "attachment; filename=" + quoted_file_name(it->second.name));
    return f;
  }

  // ---- everything below needs the account's key ----
  User* me = authenticate(r);
  if (!me) return unauthorized();

  if (is(r, "GET", {"api-me"})) return json_reply(200, user_json(*me));
  if (is(r, "POST", {"api-me", "update"})) {
    auto b = body_of(r, "UpdateUser", refusal);
    if (!b) return refusal;
    if (b->contains("name")) me->name = (*b)["name"].get<std::string>();
    if (b->contains("email")) me->email = (*b)["email"];
    if (b->contains("vibe")) me->vibe = (*b)["vibe"].get<std::string>();
    if (b->contains("art_cloud")) me->art_cloud = (*b)["art_cloud"]["enabled"].get<bool>();
    me->updated_at = now();
    return json_reply(200, user_json(*me));
  }
  if (is(r, "GET", {"users"})) {
    if (!me->admin) return string_reply(403, "Administrators only");
    std::vector<ojson> all;
    for (const auto& [id, u] : users_) all.push_back(user_json(u));
    return json_reply(200, list_window(all, r, ""));
  }
  if (is(r, "GET", {"api-payment-methods"})) {
    if (me->cards.empty() && me->email.starts_with("nocards")) return string_reply(404, "No customer");
    ojson list = ojson::array();
    for (const ojson& c : me->cards) list.push_back(c);
    return json_reply(200, list);
  }
  if (is(r, "POST", {"api-transfer-credits"})) {
    auto b = body_of(r, "UserTransferCreditInput", refusal);
    if (!b) return refusal;
    User* to = user_by_email((*b)["email"]);
    const double amount = (*b)["amount"];
    if (!to) return message_reply(404, "No such user");
    if (!(amount > 0) || amount > me->available) return message_reply(400, "Not enough credit");
    me->available -= amount;
    to->available += amount;
    return json_reply(200, ojson::object());
  }
  if (is(r, "POST", {"api-create-payment-intent"})) {
    auto b = body_of(r, "CreatePaymentIntentInput", refusal);
    if (!b) return refusal;
    const int64_t amount = (*b)["amount"];
    if (amount <= 0) return message_reply(500, "amount must be positive");
    const std::string id = next_id("pi_");
    payment_intents_[id] = amount;
    return json_reply(200, ojson{{"client_secret", id + "_secret_s3cr3t"}, {"payment_intent_id", id}});
  }
  if (is(r, "POST", {"api-update-payment-intent"})) {
    auto b = body_of(r, "UpdatePaymentIntentInput", refusal);
    if (!b) return refusal;
    auto it = payment_intents_.find((*b)["payment_intent_id"]);
    if (it == payment_intents_.end()) return message_reply(500, "No such payment intent");
    const int64_t amount = (*b)["amount"];
    const int64_t surcharge = (*b)["is_credit"].get<bool>() ? (amount * 3 + 99) / 100 : 0;
    it->second = amount + surcharge;
    return json_reply(200, ojson{{"final_amount", amount + surcharge}, {"surcharge", surcharge}});
  }
  if (is(r, "POST", {"api-create-checkout-session"})) {
    auto b = body_of(r, "UserCheckoutInput", refusal);
    if (!b) return refusal;
    if (!me->verified) return empty_list_reply(403);
    if (!((*b)["amount"].get<double>() > 0)) return message_reply(500, "amount must be positive");
    return json_reply(200, ojson{{"client_secret", "cs_" + std::to_string(now()) + "_secret"}});
  }

  // ---- workers ----
  if (is(r, "POST", {"worker"})) {
    auto b = body_of(r, "CreateWorker", refusal);
    if (!b) return refusal;
    ojson w;
    // Seeded workers carry ids of the same form; a new one never takes theirs.
    std::string id;
    do {
      id = next_id("w");
    } while (workers_.count(id));
    w["id"] = id;
    w["created_at"] = now();
    w["updated_at"] = w["created_at"];
    w["status"] = "INACTIVE";
    w["kind"] = b->value("kind", std::string("PEER"));
    w["user_id"] = me->id;
    for (const char* key : {"machine_id", "name", "farm_id", "memory", "gpu", "cloud_config", "peer_config"}) {
      if (b->contains(key)) w[key] = ojson::parse((*b)[key].dump());
    }
    if (w.contains("farm_id")) {
      auto f = farms_.find(w["farm_id"].get<std::string>());
      if (f == farms_.end()) return string_reply(404, "Farm not found");
      f->second["worker_ids"].push_back(w["id"]);
    }
    workers_[w["id"]] = w;
    return json_reply(200, w);
  }
  if (is(r, "GET", {"workers"})) {
    std::vector<ojson> mine;
    for (const auto& [id, w] : workers_) {
      if (w["user_id"] == me->id) mine.push_back(w);
    }
    return json_reply(200, list_window(mine, r, ""));
  }
  if (is(r, "PUT", {"workers", "*"}) || is(r, "DELETE", {"workers", "*"})) {
    auto it = workers_.find(seg[1]);
    if (it == workers_.end()) return string_reply(404, "Worker not found");
    if (it->second["user_id"] != me->id) return string_reply(403, "Not your worker");
    if (r.method == "DELETE") {
      workers_.erase(it);
      FakeResponse done;
      done.status = 204;
      return done;
    }
    auto b = body_of(r, "UpdateWorker", refusal);
    if (!b) return refusal;
    for (auto f = b->begin(); f != b->end(); ++f) it->second[f.key()] = ojson::parse(f.value().dump());
    it->second["updated_at"] = now();
    return json_reply(200, it->second);
  }

  // ---- farms ----
  if (is(r, "POST", {"farm"})) {
    auto b = body_of(r, "CreateFarm", refusal);
    if (!b) return refusal;
    ojson f;
    const std::string id = next_id("f");
    f["id"] = id;
    f["created_at"] = now();
    f["updated_at"] = f["created_at"];
    f["status"] = "ACTIVE";
    f["user_id"] = me->id;
    f["name"] = b->value("name", std::string("farm"));
    if (b->contains("idle_shutdown_secs")) f["idle_shutdown_secs"] = (*b)["idle_shutdown_secs"];
    f["user_ids"] = ojson::array({me->id});
    f["farm_access"] = ojson::array({ojson{{"id", next_id("fa")},
                                           {"status", "ACTIVE"},
                                           {"created_at", f["created_at"]},
                                           {"updated_at", f["created_at"]},
                                           {"farm_id", id},
                                           {"user_id", me->id},
                                           {"admin", true}}});
    f["worker_ids"] = ojson::array();
    farms_[id] = f;
    return json_reply(200, f);
  }
  auto member_of = [&](const ojson& farm, bool need_admin) {
    for (const ojson& a : farm["farm_access"]) {
      if (a["user_id"] == me->id) return !need_admin || a["admin"].get<bool>();
    }
    return false;
  };
  if (is(r, "GET", {"farms"})) {
    std::vector<ojson> mine;
    for (const auto& [id, f] : farms_) {
      if (member_of(f, false)) mine.push_back(f);
    }
    return json_reply(200, list_window(mine, r, "_"));
  }
  if (is(r, "PUT", {"farms", "*"}) || is(r, "DELETE", {"farms", "*"})) {
    auto it = farms_.find(seg[1]);
    if (it == farms_.end()) return string_reply(404, "Farm not found");
    if (!member_of(it->second, true)) return string_reply(403, "Farm administrators only");
    if (r.method == "DELETE") {
      farms_.erase(it);
      return json_reply(200, ojson::object());
    }
    auto b = body_of(r, "UpdateFarm", refusal);
    if (!b) return refusal;
    for (auto f = b->begin(); f != b->end(); ++f) it->second[f.key()] = ojson::parse(f.value().dump());
    it->second["updated_at"] = now();
    return json_reply(200, it->second);
  }
  if (is(r, "POST", {"farm-user"})) {
    auto b = body_of(r, "CreateFarmUser", refusal);
    if (!b) return refusal;
    auto f = farms_.find((*b)["farm_id"]);
    if (f == farms_.end()) return message_reply(404, "Farm not found");
    if (!member_of(f->second, true)) return message_reply(403, "Farm administrators only");
    User* u = user_by_email((*b)["user_email"]);
    if (!u) return message_reply(404, "No user with that e-mail address");
    const int64_t t = now();
    f->second["user_ids"].push_back(u->id);
    f->second["farm_access"].push_back(ojson{{"id", next_id("fa")},
                                             {"status", "ACTIVE"},
                                             {"created_at", t},
                                             {"updated_at", t},
                                             {"farm_id", f->first},
                                             {"user_id", u->id},
                                             {"admin", (*b)["admin"]}});
    return json_reply(200, ojson::object());
  }
  if (is(r, "POST", {"farm-user-update"})) {
    auto b = body_of(r, "UpdateFarmAccess", refusal);
    if (!b) return refusal;
    auto f = farms_.find((*b)["farm_id"]);
    if (f == farms_.end()) return message_reply(404, "Farm not found");
    if (!member_of(f->second, true)) return message_reply(403, "Farm administrators only");
    for (ojson& a : f->second["farm_access"]) {
      if (a["user_id"] != (*b)["user_id"]) continue;
      if (b->contains("status")) a["status"] = (*b)["status"];
      if (b->contains("admin")) a["admin"] = (*b)["admin"];
      a["updated_at"] = now();
      return json_reply(200, ojson::object());
    }
    return message_reply(404, "No such membership");
  }

  // ---- network renders ----
  if (is(r, "POST", {"network-render"})) {
    auto b = body_of(r, "CreateNetworkRender", refusal);
    if (!b) return refusal;
    ojson n;
    const std::string id = next_id("nr");
    n["id"] = id;
    n["created_at"] = now();
    n["updated_at"] = n["created_at"];
    n["status"] = "QUEUED";
    n["user_id"] = me->id;
    n["render"] = ojson::parse((*b)["render"].dump());
    network_renders_[id] = n;
    return json_reply(200, n);
  }
  if (is(r, "GET", {"network_renders"})) {
    std::vector<ojson> mine;
    for (const auto& [id, n] : network_renders_) {
      if (n["user_id"] == me->id) mine.push_back(n);
    }
    return json_reply(200, list_window(mine, r, ""));
  }
  if (is(r, "GET", {"network_render_ids"})) {
    std::vector<std::string> wanted;
    for (const auto& [k, v] : r.query) {
      if (k == "searches") wanted.push_back(v);
    }
    std::vector<ojson> ids;
    for (const auto& [id, n] : network_renders_) {
      if (n["user_id"] != me->id) continue;
      if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), n["status"].get<std::string>()) == wanted.end()) {
        continue;
      }
      ids.push_back(ojson(id));
    }
    return json_reply(200, list_window(ids, r, ""));
  }
  if (is(r, "PUT", {"network_renders", "*"})) {
    auto it = network_renders_.find(seg[1]);
    if (it == network_renders_.end()) return string_reply(404, "Network render not found");
    auto b = body_of(r, "UpdateNetworkRender", refusal);
    if (!b) return refusal;
    ojson& n = it->second;
    const int64_t t = now();
    if (b->contains("status")) {
      n["status"] = (*b)["status"];
      if (n["status"] == "RENDERING" && !n.contains("started_at")) n["started_at"] = t;
      if (n["status"] == "FINISHED") n["finished_at"] = t;
    }
    if (b->contains("worker_id")) n["worker_id"] = (*b)["worker_id"];
    if (b->contains("message")) n["render"]["notes"] = (*b)["message"];
    if (b->contains("step")) n["render"]["step"] = (*b)["step"];
    n["updated_at"] = t;
    network_render_updates_[seg[1]].push_back(ojson::parse(b->dump()));
    return json_reply(200, n);
  }
  if (is(r, "DELETE", {"network_renders", "*"})) {
    auto it = network_renders_.find(seg[1]);
    if (it == network_renders_.end()) return string_reply(404, "Network render not found");
    if (it->second["user_id"] != me->id) return string_reply(403, "Not your network render");
    network_renders_.erase(it);
    return json_reply(200, ojson::object());
  }
  if (is(r, "POST", {"network_renders_file"})) return upload(r, "file", me);
  if (is(r, "POST", {"network_renders_image"})) return upload(r, "image", me);
  if (is(r, "POST", {"network_renders_img2img"})) return upload(r, "img2img", me);
  if (is(r, "POST", {"network_renders_img2img2"})) return upload(r, "img2img2", me);

  return message_reply(404, "No such route");
}

// The three parts, in order: name, network_render_id, file (with the name as
// its file name and the octet-stream type).
FakeResponse FakeService::upload(const FakeRequest& r, const std::string& kind, User*) {
  if (!r.multipart) return message_reply(415, "expected a multipart form");
  const auto& p = r.parts;
  if (p.size() != 3 || p[0].name != "name" || p[1].name != "network_render_id" || p[2].name != "file") {
    return message_reply(400, "expected the parts name, network_render_id, file in this order");
  }
  if (p[0].filename || p[1].filename) return message_reply(400, "text parts carry no file name");
  if (!p[2].filename || *p[2].filename != p[0].content) {
    return message_reply(400, "the file part must carry the name as its file name");
  }
  if (p[2].content_type != "application/octet-stream") return message_reply(400, "the file part must be octet-stream");
  auto it = network_renders_.find(p[1].content);
  if (it == network_renders_.end()) return message_reply(404, "Network render not found");
  files_[p[1].content][kind].push_back({p[0].content, p[2].content});
  if (kind == "file") {
    if (!it->second.contains("render_files")) it->second["render_files"] = ojson::array();
    it->second["render_files"].push_back(p[0].content);
  }
  return json_reply(200, ojson{{"stored", p[0].content}, {"size", p[2].content.size()}});
}

// The latest stored output file whose name is `entry`.
FakeResponse FakeService::render_file(const std::string& entry) {
  const StoredFile* found = nullptr;
  for (const auto& [id, kinds] : files_) {
    auto it = kinds.find("file");
    if (it == kinds.end()) continue;
    for (const StoredFile& f : it->second) {
      if (f.name == entry) found = &f;
    }
  }
  if (!found) return empty_list_reply(404);
  FakeResponse out;
  out.body = found->content;
  out.content_type = "application/octet-stream";
  out.headers.emplace_back("Content-Disposition", "attachment; filename=" + quoted_file_name(found->name));
  return out;
}

FakeResponse FakeService::download(const std::string& kind, const std::string& network_render_id) {
  auto nr = files_.find(network_render_id);
  if (nr == files_.end() || !nr->second.count(kind) || nr->second[kind].empty()) return empty_list_reply(404);
  const StoredFile& f = nr->second[kind].back();
  FakeResponse out;
  out.body = f.content;
  out.content_type = "application/octet-stream";
  out.headers.emplace_back("Content-Disposition", "attachment; filename=" + quoted_file_name(f.name));
  return out;
}

}  // namespace kivo_fake
