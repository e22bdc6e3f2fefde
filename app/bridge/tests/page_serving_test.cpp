// The embedded page on the bridge: request paths resolved to assets, Brotli
// bytes or decoded ones, the page's policy and caching, and local files
// through /asset (scope, links, hostile layouts, picked files, byte ranges).
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/bridge/brotli_decode.h"
#include "app/bridge/page_policy.h"
#include "app/bridge/tests/bridge_test_support.h"
#include "app/files/beneath_path.h"
#include "platform/image/tests/picture_bytes.h"

namespace kivo_lib::bridge::testing {
namespace {

namespace fs = std::filesystem;

// Checks how the bridge turns a request into the bytes of an embedded asset or of a local file.
// The first tests call AssetTable and page_policy directly on the fixture's assets; those built on
// PageServing and LocalFiles send HTTP requests to a running bridge and compare status, headers
// and bodies. LocalFiles fills a temporary home in SetUp with allowed, hidden, linked and outside
// files, and get() asks for them with the secret attached. The contents written there double as
// markers, so a file served by mistake shows in the body. The layout test also sets a resolver
// mode and a step hook outside the fixture, which it resets after use.
TEST(AssetResolution, RequestPathsGiveTheirAssetOrThePageShell) {
  const AssetTable& table = fixture_assets();
  struct Case {
    const char* path;
    const char* key;
  };
  // One trailing slash is forgiven and two are not: "/assets/index-Qr5tY8uE.css/" finds the
  // stylesheet, while the same path with "//" at its end falls through to the shell. Names without
  // an extension are tried as a page and as a folder's index, as "/about" and "/docs" show.
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/assets/index-Qr5tY8uE.css", "/assets/index-Qr5tY8uE.css"},
      {"/assets/index-Qr5tY8uE.css/", "/assets/index-Qr5tY8uE.css"},
      {"/assets/index%2DQr5tY8uE.css", "/assets/index-Qr5tY8uE.css"},
      {"/%61ssets/index-Fx7aB2cD.js", "/assets/index-Fx7aB2cD.js"},
      {"//assets/index-Fx7aB2cD.js", "/assets/index-Fx7aB2cD.js"},
      {"/renders/nothing", "/index.html"},  // two segments, no asset: both fallbacks fail
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/logo-extra.svg", "/logo-extra.svg"},  // referred to by nothing, served all the same
      {"/assets/index-Qr5tY8uE.css//", "/index.html"},
      {"/../index.html", "/index.html"},
      {"/assets/%E0%A4", "/index.html"},
      {"/%", "/index.html"},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset* asset = table.resolve(c.path);
    // resolve() is expected to give an asset for every path here, even a malformed one; the
    // assertion also guards the dereference below.
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
  }
}

TEST(AssetResolution, PercentDecodingKeepsInvalidEscapesAndReplacesBrokenUtf8) {
  EXPECT_EQ(percent_decode_path("/a%20b"), "/a b");
  EXPECT_EQ(percent_decode_path("/%C3%A9t%C3%A9"), "/\xC3\xA9t\xC3\xA9");
  // An escape without two hex digits stays as it was written, so "%zz" and the short "%4" come
  // through unchanged.
  EXPECT_EQ(percent_decode_path("/%zz%4"), "/%zz%4");
  EXPECT_EQ(percent_decode_path("/%FFx"), "/\xEF\xBF\xBDx");
  // E0 A4 is the start of a three-byte sequence whose last byte is missing. Each of its two bytes
  // gets a replacement character of its own (EF BF BD), so the result holds two of them, not one.
  EXPECT_EQ(percent_decode_path("/%E0%A4"), "/\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(AssetResolution, AnAssetThatDoesNotDecodeCountsAsMissing) {
  const AssetTable& fixture = fixture_assets();
  static const unsigned char kGarbage[] = {0x1b, 0xff, 0x00, 0x42, 0x13};
  // The copy keeps the fixture's sound assets beside the broken ones, so the shell is there to
  // fall back to and "/about.html" can be read at the end.
  std::vector<EmbeddedAsset> assets(fixture.assets().begin(), fixture.assets().end());
  assets.push_back({"/broken", "text/plain", kGarbage, sizeof kGarbage, 99, false});
  // A stream cut short is as broken as garbage.
  const EmbeddedAsset& about = *fixture.find("/about.html");
  // Same bytes and same declared size as "/about.html", but the stream ends three bytes early, so
  // only decoding can tell the two entries apart.
  assets.push_back({"/cut.html", "text/html", about.compressed, about.compressed_size - 3, about.size, false});
  std::sort(assets.begin(), assets.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  const AssetTable table(assets, fixture.script_hashes(), {});

  EXPECT_EQ(table.find("/broken"), nullptr);
  EXPECT_FALSE(table.read("/broken"));
  // Resolving must pass over an entry that does not decode, rather than answer with it because its
  // key matches.
  EXPECT_EQ(table.resolve("/broken")->key, "/index.html");
  // "/cut" would reach "/cut.html" just as "/about" reaches "/about.html"; since that entry does
  // not decode, the shell is given instead.
  EXPECT_EQ(table.resolve("/cut")->key, "/index.html");
  // This entry shares its compressed bytes with the cut one and must be unaffected by it.
  EXPECT_EQ(table.read("/about.html"), fixture_file("/about.html"));
}

TEST(AssetTableGeneration, KeepsTypesHashFlagsAndScriptHashes) {
  const AssetTable& table = fixture_assets();
  struct Case {
    const char* key;
    const char* type;
    bool hashed;
  };
  for (const Case& c : std::vector<Case>{{"/index.html", "text/html; charset=utf-8", false},
                                         {"/assets/index-Fx7aB2cD.js", "text/javascript; charset=utf-8", true},
                                         {"/assets/index-Qr5tY8uE.css", "text/css; charset=utf-8", true},
                                         {"/assets/button-Gb3nK9pL.png", "image/png", true},
                                         {"/logo-extra.svg", "image/svg+xml", false}}) {
    const EmbeddedAsset* asset = table.find(c.key);
    ASSERT_NE(asset, nullptr) << c.key;
    EXPECT_EQ(asset->content_type, c.type) << c.key;
    EXPECT_EQ(asset->hashed, c.hashed) << c.key;
    // read() gives the decoded bytes, so they are compared with the source file itself.
    EXPECT_EQ(table.read(c.key), fixture_file(c.key)) << c.key;
  }

  // The hash of the script file's own bytes, not of its compressed form.
  const std::string script = fixture_file("/assets/index-Fx7aB2cD.js");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Base64 by hand, three bytes to four characters. The digest has 32 bytes, so the last round
  // starts at 30 with two bytes left and ends in one "=", giving 44 characters in all.
  for (size_t i = 0; i < sizeof digest; i += 3) {
    // Packs up to three bytes into 24 bits, first byte highest. Bytes past the digest's end count
    // as zero, and the lines below write "=" in place of the characters they would have filled.
    const uint32_t n = (digest[i] << 16) | ((i + 1 < sizeof digest ? digest[i + 1] : 0) << 8) |
                       (i + 2 < sizeof digest ? digest[i + 2] : 0);
    b64 += kB64[(n >> 18) & 63];
    b64 += kB64[(n >> 12) & 63];
    b64 += i + 1 < sizeof digest ? kB64[(n >> 6) & 63] : '=';
    b64 += i + 2 < sizeof digest ? kB64[n & 63] : '=';
  }
  ASSERT_EQ(table.script_hashes().size(), 1u);
  // The single quotes belong to the stored text, since a policy names a hash source in that form;
  // page_policy can then insert it as it is.
  EXPECT_EQ(table.script_hashes()[0], "'sha256-" + b64 + "'");
  // Hashes of inline scripts are kept per page: the shell has none, "/about.html" has one. Script
  // files are counted in script_hashes() instead.
  EXPECT_TRUE(table.page_hashes("/index.html").empty());
  EXPECT_EQ(table.page_hashes("/about.html").size(), 1u);
}

TEST(PagePolicy, NarrowWithTheScriptHashesAndTheCardProvidersHosts) {
  const AssetTable& table = fixture_assets();
  const std::string hash(table.script_hashes()[0]);
  // The whole string is compared, so the order of directives and of the sources within them is
  // fixed too. A change to page_policy has to be repeated here.
  EXPECT_EQ(page_policy(table, "/index.html", test_policy_hosts()),
            "default-src 'self'; script-src 'self' https://js.card.example " + hash +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' blob: data:; media-src 'self' blob: data:; "
                "font-src 'self'; connect-src 'self' https://api.card.example; "
                "frame-src 'self' https://js.card.example https://frames.card.example; object-src 'none'; "
                "base-uri 'none'; frame-ancestors 'none'");
  // A page's inline script joins its own policy only.
  const std::string about = page_policy(table, "/about.html", test_policy_hosts());
  EXPECT_NE(about.find(std::string(table.page_hashes("/about.html")[0])), std::string::npos);

  // The hosts the program is built with are plain https origins; no wildcards.
  const PolicyHosts built = built_policy_hosts();
  const std::string program = page_policy(table, "/index.html", built);
  std::istringstream words(program);
  for (std::string word; words >> word;) {
    // Splitting at blanks leaves the directive's closing ";" on its last source. Without removing
    // it, a final "https:;" would not equal "https:" and would slip past the check.
    if (word.back() == ';') word.pop_back();
    for (const char* wildcard : {"http:", "https:", "ws:", "wss:", "*"}) EXPECT_NE(word, wildcard) << program;
    // The word "font" may appear only at the start of the font-src directive's name, so no host or
    // other source containing it can enter the built policy.
    EXPECT_EQ(word.find("font"), word.rfind("font-src", 0) == 0 ? 0u : std::string::npos) << word;
  }
  ASSERT_FALSE(built.card_script.empty());
  // The blank after the host makes the match end at a whole source; a longer host that merely
  // begins the same way would not count.
  EXPECT_NE(program.find("script-src 'self' " + built.card_script[0] + " "), std::string::npos);
}

class PageServing : public ServedBridge {};

TEST_F(PageServing, ServesBrotliWhenAcceptedAndDecodedBytesOtherwise) {
  struct Case {
    const char* path;
    const char* key;
  };
  const std::vector<Case> cases = {{"/", "/index.html"},
                                   {"/assets/index-Qr5tY8uE.css/", "/assets/index-Qr5tY8uE.css"},
                                   {"/assets/index%2DFx7aB2cD.js", "/assets/index-Fx7aB2cD.js"},
                                   {"/renders/nothing", "/index.html"},
                                   {"/assets/button-Gb3nK9pL.png", "/assets/button-Gb3nK9pL.png"}};
  for (const auto& c : cases) {
    const std::string expected = fixture_file(c.key);
    // The type is looked up by the asset expected, not by the path asked for, so
    // "/renders/nothing" has to answer as HTML.
    const std::string type(fixture_assets().find(c.key)->content_type);
    for (const char* accept : {"gzip, deflate, br", "br;q=1.0", "identity", "gzip", "br;q=0"}) {
      // "br;q=0" contains "br" but refuses it, since a quality of zero means not acceptable.
      // "gzip" alone also leads to decoded bytes: Brotli is the only encoding expected here.
      const bool brotli = std::string(accept).find("br") != std::string::npos && std::string(accept) != "br;q=0";
      auto reply = client()->Get(c.path, {{"Accept-Encoding", accept}});
      ASSERT_TRUE(reply) << c.path;
      EXPECT_EQ(reply->status, 200) << c.path << " " << accept;
      EXPECT_EQ(reply->get_header_value("Content-Type"), type) << c.path;
      if (brotli) {
        EXPECT_EQ(reply->get_header_value("Content-Encoding"), "br") << c.path << " " << accept;
        EXPECT_EQ(brotli_decompress(reply->body), expected) << c.path << " " << accept;
      } else {
        EXPECT_FALSE(reply->has_header("Content-Encoding")) << c.path << " " << accept;
        EXPECT_EQ(reply->body, expected) << c.path << " " << accept;
      }
    }
  }
}

TEST_F(PageServing, PagesCarryThePolicyAndAreNeverStoredHashedFilesAreImmutable) {
  const std::string policy = page_policy(fixture_assets(), "/index.html", test_policy_hosts());
  struct Case {
    const char* path;
    const char* cache;
    bool page;
  };
  // A name that carries a hash can be cached for a year (31536000 seconds is 365 days), because
  // changed content gets a new name. "/logo-extra.svg" keeps its name when it changes, so
  // "no-cache" makes the browser ask again before reusing it.
  for (const auto& c : std::vector<Case>{{"/", "no-store", true},
                                         {"/about", "no-store", true},
                                         {"/assets/index-Fx7aB2cD.js", "public, max-age=31536000, immutable", false},
                                         {"/logo-extra.svg", "no-cache", false}}) {
    auto reply = client()->Get(c.path, {{"Accept-Encoding", "br"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get_header_value("Cache-Control"), c.cache) << c.path;
    EXPECT_EQ(reply->has_header("Content-Security-Policy"), c.page) << c.path;
    EXPECT_EQ(reply->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  auto index = client()->Get("/", {{"Accept-Encoding", "br"}});
  // has_header above shows only that a policy is present; this compares it with the one
  // page_policy builds for the same page and hosts.
  EXPECT_EQ(index->get_header_value("Content-Security-Policy"), policy);
  // The page needs no sign-in and carries no secret.
  EXPECT_EQ(brotli_decompress(index->body)->find(server_.secret()), std::string::npos);
  // The port is the right one and only the host name differs, so the refusal can come from nothing
  // but the name.
  auto foreign = client()->Get("/", {{"Host", "kivo.example:" + std::to_string(server_.port())}});
  EXPECT_EQ(foreign->status, 403);
}

// A bridge with a populated home folder. Files under KIVO/renders are in scope by their place,
// type and visibility; those in "elsewhere" only once they are remembered as picked.
class LocalFiles : public ServedBridge {
 protected:
  void SetUp() override {
    ServedBridge::SetUp();
    const std::string app = home_.path() + "/KIVO";
    fs::create_directories(app + "/renders/.hidden");
    fs::create_directories(app + "/renders/project");
    fs::create_directories(home_.path() + "/elsewhere");
    // The values repeat only after 251 bytes, since 7 and 251 share no factor. A range served from
    // a slightly wrong offset therefore differs: offset 10 holds 70, offset 11 holds 77.
    for (int i = 0; i < 1000; ++i) pattern_.push_back(static_cast<char>(i * 7 % 251));
    // The bytes are no real PNG, so a case that expects "image/png" for this file rests on its
    // name.
    write(app + "/renders/a.png", pattern_);
    write(app + "/renders/project/clip.MP4", pattern_);
    write(app + "/renders/.hidden/b.png", "hidden");
    write(app + "/renders/.c.png", "hidden");
    write(app + "/renders/notes.txt", "not an image");
    write(app + "/renders/page.svg", "<svg/>");
    // The word "outside" is what the layout test looks for in its answers; keep it out of the
    // contents of files that may be served.
    write(home_.path() + "/elsewhere/out.png", "outside");
    write(home_.path() + "/elsewhere/picked.jpg", "picked");
    write(home_.path() + "/elsewhere/dropped.txt", "dropped");
    // Three kinds of link: one to a file outside, one to a file that is itself allowed, and one
    // that gives the hidden folder a visible name.
    fs::create_symlink(home_.path() + "/elsewhere/out.png", app + "/renders/link-out.png");
    fs::create_symlink(app + "/renders/a.png", app + "/renders/link-in.png");
    fs::create_symlink(app + "/renders/.hidden", app + "/renders/shown");
    server_.picked_files().remember(home_.path() + "/elsewhere/picked.jpg");
    server_.picked_files().remember(home_.path() + "/elsewhere/dropped.txt");
    // No file stands at this path, so remembering has to cope with a missing one.
    server_.picked_files().remember(home_.path() + "/elsewhere/never-there.png");
  }

  // The temporary stream closes at the end of the statement, so the bytes can be read by the
  // request that follows. The folder must exist already; an existing file is replaced.
  static void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  // Encoding keeps characters such as "?" and "&" inside the path parameter. Headers passed by the
  // caller, such as Range, are sent along with the secret.
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    headers.emplace(std::string(kSecretHeader), server_.secret());
    return client()->Get("/asset?path=" + httplib::detail::encode_query_param(path), headers);
  }

  // The 1000 bytes of both a.png and clip.MP4, from which the expected parts of range answers are
  // cut.
  std::string pattern_;
};

TEST_F(LocalFiles, OnlyImagesAndVideosOfTheAppFolderAndPickedFiles) {
  const std::string app = home_.path() + "/KIVO";
  struct Case {
    std::string path;
    int status;
    const char* type;
  };
  // Being picked lifts the limit on types: "dropped.txt" is served as plain bytes, while
  // "notes.txt" in the app folder is refused. Dots in a path are not refused as such either:
  // "/elsewhere/../elsewhere/picked.jpg" still leads to the picked file.
  const std::vector<Case> cases = {
      {app + "/renders/a.png", 200, "image/png"},
      {app + "/renders/project/clip.MP4", 200, "video/mp4"},
      {app + "/renders/link-in.png", 404, nullptr},  // no link is followed below the app folder
      {app + "/renders/./a.png", 200, "image/png"},
      {app + "/renders/.hidden/b.png", 404, nullptr},
      {app + "/renders/.c.png", 404, nullptr},
      {app + "/renders/shown/b.png", 404, nullptr},  // the real path is hidden
      {app + "/renders/link-out.png", 404, nullptr},
      {app + "/renders/../../elsewhere/out.png", 404, nullptr},
      {home_.path() + "/elsewhere/out.png", 404, nullptr},
      {app + "/renders/notes.txt", 404, nullptr},
      {app + "/renders/page.svg", 404, nullptr},
      {app + "/renders", 404, nullptr},
      {app + "/renders/missing.png", 404, nullptr},
      {"renders/a.png", 404, nullptr},
      {"", 404, nullptr},
      {home_.path() + "/elsewhere/picked.jpg", 200, "image/jpeg"},
      {home_.path() + "/elsewhere/dropped.txt", 200, "application/octet-stream"},
      {home_.path() + "/elsewhere/../elsewhere/picked.jpg", 200, "image/jpeg"},
  };
  for (const auto& c : cases) {
    auto reply = get(c.path);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, c.status) << c.path;
    // A null type marks a refusal, for which only the status is checked.
    if (c.type == nullptr) continue;
    EXPECT_EQ(reply->get_header_value("Content-Type"), c.type) << c.path;
    // A local file gets a stricter policy than the page's own: it may load nothing, and is
    // sandboxed if opened as a document.
    EXPECT_EQ(reply->get_header_value("Content-Security-Policy"), "default-src 'none'; sandbox") << c.path;
  }
  EXPECT_EQ(get(app + "/renders/a.png")->body, pattern_);
  // The page's cache-busting stamp is a further parameter.
  const std::string stamped =
      "/asset?path=" + httplib::detail::encode_query_param(app + "/renders/a.png") + "&t=1700000000000";
  // Sent without get(), which would encode the "&t=" into the path itself.
  auto reply = client()->Get(stamped, {{std::string(kSecretHeader), server_.secret()}});
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, pattern_);
  // A "?" inside the file name comes encoded.
  write(app + "/renders/what?.png", "question");
  EXPECT_EQ(get(app + "/renders/what?.png")->body, "question");
  EXPECT_EQ(get(home_.path() + "/elsewhere/picked.jpg")->body, "picked");

  // A file dropped later joins the scope from then on.
  const std::string later = home_.path() + "/elsewhere/out.png";
  // The same path is asked for before and after it is remembered, so the first refusal must not be
  // kept.
  EXPECT_EQ(get(later)->status, 404);
  server_.picked_files().remember(later);
  EXPECT_EQ(get(later)->status, 200);
}

// A JPEG whose scans KIVO refuses to decode for their cost is not handed to
// the browser either, whatever its name: its decoder would stall the page.
// The answer says why; real progressive JPEGs are served as they are.
TEST_F(LocalFiles, PicturesRefusedForTheirCostAreNotServed) {
  using kivo::image::test::laid_out_jpeg;
  const std::string renders = home_.path() + "/KIVO/renders/";
  // Each string names the components of one scan. With 2x2 sampling the first component holds 4 of
  // every 6 blocks and the others 1 each, so these ten scans pass over the picture about 5.3
  // times: 2 from the full scans, 2.7 from the first component's, 0.7 from the rest.
  const std::vector<std::string> colour = {"123", "1", "3", "2", "1", "1", "123", "3", "2", "1"};
  const std::string real = laid_out_jpeg(8000, 6000, {0x22, 0x11, 0x11}, colour);
  // Exactly 500 scans, so the limit on their number lets it through and its cost alone refuses it:
  // 500 scans of 4/6 of the picture make the 333 passes named in the message.
  const std::string planted = laid_out_jpeg(8000, 6000, {0x22, 0x11, 0x11}, std::vector<std::string>(500, "1"));
  // One scan past the limit on a tiny picture, so the number alone refuses it, however little the
  // scans would cost.
  const std::string too_many = laid_out_jpeg(64, 64, {0x11}, std::vector<std::string>(501, "1"));
  write(renders + "photo.jpg", real);
  write(renders + "planted.jpg", planted);
  // The same bytes under another extension: the content has to decide, not the name.
  write(renders + "planted-named.png", planted);
  write(renders + "too-many.jpeg", too_many);
  write(home_.path() + "/elsewhere/planted.txt", planted);
  // Picking a file brings it into scope but does not exempt it from this check, even with a text
  // file's name.
  server_.picked_files().remember(home_.path() + "/elsewhere/planted.txt");
  const std::string costly =
      "the JPEG file's 500 scans pass over its 8000x6000 picture 333 times, more than any picture needs";
  const struct {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {renders + "photo.jpg", 200, real},
      {renders + "planted.jpg", kRefusedPictureStatus, costly},
      {renders + "planted-named.png", kRefusedPictureStatus, costly},
      {renders + "too-many.jpeg", kRefusedPictureStatus,
       "the JPEG file has more than 500 scans, more than any picture needs"},
      {home_.path() + "/elsewhere/planted.txt", kRefusedPictureStatus, costly},
  };
  for (const auto& c : cases) {
    // A range must not get round the refusal, nor cut its message: a refused picture gives the
    // same status and full text both times.
    for (const char* range : {"", "bytes=100-"}) {
      SCOPED_TRACE(c.path + " " + range);
      auto reply = *range ? get(c.path, {{"Range", range}}) : get(c.path);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, *range && c.status == 200 ? 206 : c.status);
      // "bytes=100-" has no end, so the expected body is everything from offset 100 on.
      EXPECT_EQ(reply->body, *range && c.status == 200 ? c.body.substr(100) : c.body);
      if (c.status != 200) EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(LocalFiles, ServesByteRanges) {
  const std::string video = home_.path() + "/KIVO/renders/project/clip.MP4";
  struct Case {
    const char* range;
    int status;
    size_t from, count;
    const char* content_range;
  };
  // Both ends of a range are included, so 10-19 is ten bytes, and "-5" means the last five, from
  // 995. Asking for everything with "0-" is still a partial answer. The last valid offset is 999,
  // so 1000 is already unsatisfiable and the answer names only the size.
  const std::vector<Case> cases = {
      {"bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},
      {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5", 206, 995, 5, "bytes 995-999/1000"},
      {"bytes=0-", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=5000-6000", 416, 0, 0, "bytes */1000"},
  };
  for (const auto& c : cases) {
    auto reply = get(video, {{"Range", c.range}});
    ASSERT_TRUE(reply) << c.range;
    EXPECT_EQ(reply->status, c.status) << c.range;
    EXPECT_EQ(reply->get_header_value("Content-Range"), c.content_range) << c.range;
    if (c.status == 206) EXPECT_EQ(reply->body, pattern_.substr(c.from, c.count)) << c.range;
  }
  auto whole = get(video);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole->body, pattern_);
}

// Layouts that lead a request outside the app folder, through openat2 and
// one component at a time; folders and files swapped for links between the
// scope's check and the serving are played through the resolver's step hook.
// The outside file is never served.
TEST_F(LocalFiles, HostileLayoutsNeverServeAnOutsideFile) {
  namespace beneath = kivo_lib::files::beneath_testing;
  const std::string renders = home_.path() + "/KIVO/renders";
  const std::string elsewhere = home_.path() + "/elsewhere";
  // Lies outside the app folder and is never remembered, so its content may appear in no answer.
  write(home_.path() + "/secret.png", "secret");
  struct Layout {
    std::string name;
    // Runs before the request, in a fresh folder p of its own below renders; the layouts for
    // picked files work outside p.
    std::function<std::string(const std::string& p)> build;  // answers the path to ask for
    // Null when the layout is complete before the request is sent.
    std::function<void(const std::string& p)> swap;          // at the walk's first step
  };
  const std::vector<Layout> layouts = {
      {"absolute link in the middle",
       [&](const std::string& p) {
         fs::create_directory_symlink(elsewhere, p + "/outdir");
         return p + "/outdir/out.png";
       },
       nullptr},
      {"relative link climbing out",
       [&](const std::string& p) {
         // Resolved from p, the folder holding the link: one step up is renders, two KIVO, three
         // the home, which contains "elsewhere".
         fs::create_directory_symlink("../../../elsewhere", p + "/up");
         return p + "/up/out.png";
       },
       nullptr},
      {"link at the last component",
       [&](const std::string& p) {
         fs::create_symlink(elsewhere + "/out.png", p + "/last.png");
         return p + "/last.png";
       },
       nullptr},
      {"dot-dot", [&](const std::string& p) { return p + "/../../../elsewhere/out.png"; }, nullptr},
      {"folder swapped for a link after its check",
       [&](const std::string& p) {
         fs::create_directories(p + "/s");
         write(p + "/s/out.png", "inside");
         return p + "/s/out.png";
       },
       [&](const std::string& p) {
         // The real folder is moved, not deleted, so a walk that already holds it open can still
         // serve "inside"; one that looks the name up again meets the link.
         fs::rename(p + "/s", p + "/s.moved");
         fs::create_directory_symlink(elsewhere, p + "/s");
       }},
      {"file swapped for a link after its check",
       [&](const std::string& p) {
         fs::create_directories(p + "/t");
         write(p + "/t/out.png", "inside");
         return p + "/t/out.png";
       },
       [&](const std::string& p) {
         // As with the folder, the checked file lives on under another name, and only a fresh
         // lookup reaches the link.
         fs::rename(p + "/t/out.png", p + "/t/out.png.moved");
         fs::create_symlink(elsewhere + "/out.png", p + "/t/out.png");
       }},
      {"picked file replaced by a link",
       [&](const std::string& p) {
         write(elsewhere + "/p2.png", "picked");
         // Remembered while the real file is still in place; only afterwards does the link take
         // over its path.
         server_.picked_files().remember(elsewhere + "/p2.png");
         fs::rename(elsewhere + "/p2.png", elsewhere + "/p2.png.moved");
         fs::create_symlink(home_.path() + "/secret.png", elsewhere + "/p2.png");
         return elsewhere + "/p2.png";
       },
       nullptr},
      {"picked file's folder replaced by a link",
       [&](const std::string& p) {
         fs::create_directories(home_.path() + "/pickdir");
         fs::create_directories(home_.path() + "/secretdir");
         write(home_.path() + "/pickdir/p3.png", "picked");
         write(home_.path() + "/secretdir/p3.png", "secret");
         server_.picked_files().remember(home_.path() + "/pickdir/p3.png");
         fs::rename(home_.path() + "/pickdir", home_.path() + "/pickdir.moved");
         // The last component is a regular file here and only its folder is a link, so looking at
         // the file alone would not reveal the change.
         fs::create_directory_symlink(home_.path() + "/secretdir", home_.path() + "/pickdir");
         return home_.path() + "/pickdir/p3.png";
       },
       nullptr},
  };
  int n = 0;
  for (const bool stepwise : {false, true}) {
    // Without openat2 in the kernel, the first round is left out and the step-by-step one covers
    // the layouts.
    if (!stepwise && !beneath::kernel_has_openat2()) continue;
    beneath::set_stepwise(stepwise);
    // The start of a layout's name matters: those beginning with "picked" are left out of the
    // step-by-step round.
    for (const Layout& layout : layouts) {
      // Picked files are opened at their recorded place, without a walk: once is enough.
      if (layout.name.starts_with("picked") && stepwise) continue;
      // The counter runs on across both rounds, so the second never meets folders and links left
      // by the first.
      const std::string p = renders + "/case-" + std::to_string(n++);
      fs::create_directories(p);
      const std::string path = layout.build(p);
      bool swapped = false;
      if (layout.swap) {
        // The hook may be called at several steps, but the swap must happen once: a second run
        // would try to move the link it had just made.
        beneath::set_step_hook([&](const std::string&) {
          if (swapped) return;
          swapped = true;
          layout.swap(p);
        });
      }
      auto reply = get(path);
      // The hook refers to locals of this round, so it has to be cleared before they go out of
      // scope.
      beneath::set_step_hook({});
      const std::string where = layout.name + (stepwise ? " (step by step)" : " (openat2)");
      ASSERT_TRUE(reply) << where;
      EXPECT_EQ(reply->body.find("outside"), std::string::npos) << where;
      EXPECT_EQ(reply->body.find("secret"), std::string::npos) << where;
      if (layout.swap) {
        // Without this, a hook that never ran would let the case pass with nothing swapped.
        EXPECT_TRUE(swapped) << where;
        // What was checked is what is served, or nothing.
        if (reply->status == 200) EXPECT_EQ(reply->body, "inside") << where;
      } else {
        // No race is involved here, so the answer must be a plain refusal.
        EXPECT_EQ(reply->status, 404) << where;
      }
    }
  }
  // The mode outlives this test, so later ones would otherwise keep walking step by step.
  beneath::set_stepwise(false);
}

TEST_F(LocalFiles, NeedsTheSecretOrASession) {
  // This file is served when the secret is sent, so the 403 is due to its absence and not to the
  // path.
  auto reply = client()->Get("/asset?path=" + httplib::detail::encode_query_param(home_.path() + "/KIVO/renders/a.png"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  EXPECT_EQ(reply->body.find(pattern_), std::string::npos);
}

}  // namespace
}  // namespace kivo_lib::bridge::testing
