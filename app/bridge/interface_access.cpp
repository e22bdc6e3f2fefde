#include "app/bridge/interface_access.h"

#include <fcntl.h>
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
constexpr size_t kMaxBrowsers = 64;
constexpr size_t kMaxSecretsPerBrowser = 32;
constexpr size_t kMaxTokensPerBrowser = 32;
// A session file larger than this is not ours.
constexpr off_t kMaxFileSize = 1 << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when `digest` equals one of `list`; every entry is compared.
bool holds(const std::vector<std::string>& list, std::string_view digest) {
  bool found = false;
  for (const std::string& entry : list) found |= same_secret(entry, digest);
  return found;
}

void keep_newest(std::vector<std::string>& list, std::string value, size_t most) {
  list.push_back(std::move(value));
  if (list.size() > most) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(most));
}

std::vector<std::string> digests_of(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    if (!v.empty()) out.push_back(sha256_hex(v));
  }
  return out;
}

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

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileSize) {
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t filled = 0;
    while (filled < text.size()) {
      const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
      if (n < 0 && errno == EINTR) continue;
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

InterfaceAccess::InterfaceAccess(std::filesystem::path file) : file_(std::move(file)) {
  if (!file_.empty()) load();
}

std::optional<int> InterfaceAccess::remembered_port() const {
  std::lock_guard lock(mu_);
  return port_;
}

void InterfaceAccess::remember_port(int port) {
  std::lock_guard lock(mu_);
  if (port_ == port) return;
  port_ = port;
  save();
}

std::string InterfaceAccess::mint_token(OpenedIn where) {
  std::string token = new_launch_secret();
  std::lock_guard lock(mu_);
  if (where == OpenedIn::Browser) {
    std::erase_if(tokens_, [](const Token& t) { return t.where == OpenedIn::Browser; });
  }
  if (tokens_.size() >= kMaxTokens) tokens_.erase(tokens_.begin());
  tokens_.push_back({sha256_hex(token), where});
  return token;
}

InterfaceAccess::Browser* InterfaceAccess::browser_with(const std::vector<std::string>& cookie_digests) {
  Browser* found = nullptr;
  for (Browser& b : browsers_) {
    if (holds(cookie_digests, b.cookie)) found = &b;
  }
  return found;
}

std::optional<Opening> InterfaceAccess::open(std::string_view token, const std::vector<std::string>& cookies) {
  if (token.empty()) return std::nullopt;
  const std::string digest = sha256_hex(token);
  std::lock_guard lock(mu_);
  Browser* browser = browser_with(digests_of(cookies));

  std::optional<size_t> fresh;
  for (size_t i = 0; i < tokens_.size(); ++i) {
    if (same_secret(tokens_[i].digest, digest)) fresh = i;
  }
  Opening opening;
  if (fresh) {
    opening.where = tokens_[*fresh].where;
    tokens_.erase(tokens_.begin() + static_cast<std::ptrdiff_t>(*fresh));
    if (browser == nullptr || browser->where != opening.where) {
      if (browsers_.size() >= kMaxBrowsers) browsers_.erase(browsers_.begin());
      opening.cookie = new_launch_secret();
      browsers_.push_back({sha256_hex(opening.cookie), opening.where, {}, {}});
      browser = &browsers_.back();
    }
    keep_newest(browser->tokens, digest, kMaxTokensPerBrowser);
  } else if (browser != nullptr && holds(browser->tokens, digest)) {
    opening.where = browser->where;
    opening.reopened = true;
  } else {
    return std::nullopt;
  }
  opening.secret = new_launch_secret();
  keep_newest(browser->secrets, sha256_hex(opening.secret), kMaxSecretsPerBrowser);
  if (opening.where == OpenedIn::Browser) save();
  return opening;
}

std::optional<OpenedIn> InterfaceAccess::caller(std::string_view secret,
                                                const std::vector<std::string>& cookies) const {
  if (secret.empty()) return std::nullopt;
  const std::string digest = sha256_hex(secret);
  const std::vector<std::string> cookie_digests = digests_of(cookies);
  std::lock_guard lock(mu_);
  std::optional<OpenedIn> found;
  for (const Browser& b : browsers_) {
    const bool secret_ok = holds(b.secrets, digest);
    const bool cookie_ok = holds(cookie_digests, b.cookie);
    if (secret_ok && cookie_ok) found = b.where;
  }
  return found;
}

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
    const auto port = it->get<int64_t>();
    if (port > 0 && port < 65536) port_ = static_cast<int>(port);
  }
  if (auto it = root.find("browsers"); it != root.end() && it->is_array()) {
    for (const auto& node : *it) {
      if (!node.is_object()) continue;
      auto cookie = node.find("cookie");
      if (cookie == node.end() || !cookie->is_string() || !is_hex64(cookie->get_ref<const std::string&>())) continue;
      Browser b;
      b.cookie = cookie->get<std::string>();
      if (auto t = node.find("tokens"); t != node.end()) b.tokens = digest_list(*t, kMaxTokensPerBrowser);
      if (auto s = node.find("secrets"); s != node.end()) b.secrets = digest_list(*s, kMaxSecretsPerBrowser);
      if (b.secrets.empty()) continue;
      if (browsers_.size() >= kMaxBrowsers) browsers_.erase(browsers_.begin());
      browsers_.push_back(std::move(b));
    }
  }
}

void InterfaceAccess::save() const {
  if (file_.empty()) return;
  nlohmann::json root = nlohmann::json::object();
  if (port_) root["port"] = *port_;
  nlohmann::json list = nlohmann::json::array();
  for (const Browser& b : browsers_) {
    if (b.where != OpenedIn::Browser) continue;
    list.push_back({{"cookie", b.cookie}, {"tokens", b.tokens}, {"secrets", b.secrets}});
  }
  root["browsers"] = std::move(list);
  ::mkdir(file_.parent_path().c_str(), 0700);
  // The atomic writer's temporary name is one the start-up sweep removes
  // when a kill lands between writing and renaming.
  if (auto written = kivo_core::files::write_file_atomic(file_.string(), root.dump() + "\n", 0600); !written) {
    std::cerr << "interface bridge: the sessions could not be kept in " << file_.string() << ": "
              << written.error() << std::endl;
  }
}

std::vector<std::string> cookie_values(std::string_view header, std::string_view name) {
  std::vector<std::string> out;
  while (!header.empty()) {
    const size_t end = header.find(';');
    const std::string_view pair = trim(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(pair.substr(0, eq)) == name) out.emplace_back(trim(pair.substr(eq + 1)));
  }
  return out;
}

}  // namespace kivo_lib::bridge
