// Who may use the interface bridge.
//
// A page is opened from a single-use address ("/open?token=<t>"): the
// program prints one for browsers (a fresh one after each use) and mints
// others in-process for its window. Opening hands the page a session secret
// (in the redirect's fragment, which no server receives; the page keeps it in
// sessionStorage and sends it with every request) and the browser a cookie
// (HttpOnly, SameSite=Strict). A request is the page's only when it carries a
// secret of a session and that session's cookie: browsers send the cookie to
// every port of 127.0.0.1, so the cookie alone opens nothing.
//
// One browser (one cookie) may hold several secrets, one per tab opened from
// an address. A fresh address opened in a browser that already holds a
// session adds a secret to it (a new cookie would cut off its other tabs). A
// used address opened again does the same, but only in the browser that used
// it (a refreshed tab, the printed link clicked twice); to anyone else it is
// spent.
//
// Only verifiers are kept: the SHA-256 of each secret, cookie and token,
// compared in constant time. With a file, the browsers' sessions and the
// bridge's port outlive the program (written 0600, replaced whole), so a page
// reconnects after a restart; window sessions never outlive their window.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_lib::bridge {

// Where an address is opened: a browser of the user's, or the program's window.
enum class OpenedIn { Browser, Window };

// What opening an address hands out.
struct Opening {
  std::string secret;  // the page's session secret
  std::string cookie;  // the browser's new cookie; empty: it keeps the one it has
  OpenedIn where = OpenedIn::Browser;
  bool reopened = false;  // a used address, opened again by its browser
};

class InterfaceAccess {
 public:
  // Without a file nothing outlives the object.
  explicit InterfaceAccess(std::filesystem::path file = {});

  // The port the last launch served on, when the file names one.
  std::optional<int> remembered_port() const;
  void remember_port(int port);

  // A single-use token for an open address. A browser token replaces the
  // last unused one (one printed address is valid at a time).
  std::string mint_token(OpenedIn where);

  // Opens `token` for the browser that sends `cookies` (the values of our
  // cookie): a fresh token once, a used one again only for the browser that
  // used it. Nothing for anything else.
  std::optional<Opening> open(std::string_view token, const std::vector<std::string>& cookies);

  // Where the session of `secret` was opened, when `cookies` holds that
  // session's cookie; nothing otherwise.
  std::optional<OpenedIn> caller(std::string_view secret, const std::vector<std::string>& cookies) const;

 private:
  struct Token {
    std::string digest;
    OpenedIn where;
  };
  struct Browser {
    std::string cookie;                // digests, all of them
    OpenedIn where = OpenedIn::Browser;
    std::vector<std::string> tokens;   // the addresses it opened
    std::vector<std::string> secrets;  // its pages' secrets
  };
  Browser* browser_with(const std::vector<std::string>& cookie_digests);
  void load();
  void save() const;

  const std::filesystem::path file_;
  mutable std::mutex mu_;
  std::vector<Token> tokens_;
  std::vector<Browser> browsers_;
  std::optional<int> port_;
};

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or nothing.
// When the name repeats, every value is returned in order.
std::vector<std::string> cookie_values(std::string_view header, std::string_view name);

}  // namespace kivo_lib::bridge
