#include <gtest/gtest.h>

#include <ostream>

#include "app/cli/args.h"
#include "app/cli/raw_arguments.h"
#include "app/lib/diagnostic_text.h"

namespace kivo_lib {
namespace {

TEST(QuotedText, EscapesWhatWouldBreakTheLine) {
  EXPECT_EQ(quoted("plain"), "\"plain\"");
  EXPECT_EQ(quoted("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(quoted("C:\\dir"), "\"C:\\\\dir\"");
  EXPECT_EQ(quoted("a\nb\tc\r"), "\"a\\nb\\tc\\r\"");
  EXPECT_EQ(quoted(std::string_view("\x1b[31m", 5)), "\"\\u{1b}[31m\"");
  EXPECT_EQ(quoted("grüße"), "\"grüße\"");
  EXPECT_EQ(quoted_list({"/bin/kivo", "--headless"}), "[\"/bin/kivo\", \"--headless\"]");
  EXPECT_EQ(quoted_list({}), "[]");
}

TEST(ArgsDiagnosticForm, FieldsInOrderWithSecretsHidden) {
  Args args;
  args.headless = true;
  args.serve = false;
  args.login = "me@example.com,hunter2";
  args.create_worker = "box \"one\",7";
  args.install_hf_token = "hf_token_value";
  const std::string shown = args.debug_string();
  EXPECT_EQ(shown,
            "Args { headless: true, serve: Some(false), serve_art_cloud: None, download_images: None, "
            "login: Some(\"***\"), list_farms: false, create_worker: Some(\"box \\\"one\\\",7\"), "
            "install_hf_token: Some(\"***\") }");
  EXPECT_EQ(shown.find("hunter2"), std::string::npos);
  EXPECT_EQ(shown.find("hf_token_value"), std::string::npos);
}

TEST(ArgsDiagnosticForm, AbsentSecretsReadAsNone) {
  EXPECT_EQ(Args{}.debug_string(),
            "Args { headless: false, serve: None, serve_art_cloud: None, download_images: None, login: None, "
            "list_farms: false, create_worker: None, install_hf_token: None }");
}

TEST(DeepLinkFilter, DropsEveryArgumentWithTheExactPrefix) {
  EXPECT_EQ(drop_deep_links({"/bin/kivo", "kivo://model/org/name"}), std::vector<std::string>{"/bin/kivo"});
  // Option values are tested like any argument: the log-in loses its value.
  EXPECT_EQ(drop_deep_links({"/bin/kivo", "--login", "kivo://x", "--headless"}),
            (std::vector<std::string>{"/bin/kivo", "--login", "--headless"}));
  EXPECT_EQ(drop_deep_links({"/bin/kivo", "KIVO://model/a", "kivo:/x", "xkivo://y"}),
            (std::vector<std::string>{"/bin/kivo", "KIVO://model/a", "kivo:/x", "xkivo://y"}));
}

struct MaskCase {
  std::vector<std::string> given;
  std::vector<std::string> shown;
};

// Names each case by its arguments: without it the case names carry the
// object's bytes, addresses included, and change from build to build.
void PrintTo(const MaskCase& c, std::ostream* os) {
  for (size_t i = 0; i < c.given.size(); ++i) *os << (i ? " " : "") << c.given[i];
}

class SecretMasking : public testing::TestWithParam<MaskCase> {};

TEST_P(SecretMasking, HidesOnlyTheSecretValues) {
  EXPECT_EQ(mask_secret_values(GetParam().given), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecretMasking,
    testing::Values(
        MaskCase{{"k", "--login", "a,b", "--headless"}, {"k", "--login", "***", "--headless"}},
        MaskCase{{"k", "--login=a,b"}, {"k", "--login=***"}},
        MaskCase{{"k", "--install-hf-token", "hf_x"}, {"k", "--install-hf-token", "***"}},
        MaskCase{{"k", "--install-hf-token="}, {"k", "--install-hf-token=***"}},
        MaskCase{{"k", "--install-hf-token", "-starts-with-hyphen"}, {"k", "--install-hf-token", "***"}},
        MaskCase{{"k", "--login"}, {"k", "--login"}},
        MaskCase{{"k", "--create-worker", "w,f", "--serve=true"}, {"k", "--create-worker", "w,f", "--serve=true"}},
        MaskCase{{"k", "--login", "a,b", "--install-hf-token=t"}, {"k", "--login", "***", "--install-hf-token=***"}},
        // A mistyped option may be a mistyped --login: its value is hidden too.
        MaskCase{{"k", "--logn=a,b"}, {"k", "--logn=***"}},
        MaskCase{{"k", "--logn", "a,b", "--headless"}, {"k", "--logn", "***", "--headless"}},
        MaskCase{{"k", "--frobnicate", "--headless"}, {"k", "--frobnicate", "--headless"}},
        MaskCase{{"k", "--headless", "word", "KIVO://x"}, {"k", "--headless", "word", "KIVO://x"}},
        MaskCase{{"--login"}, {"--login"}}));

}  // namespace
}  // namespace kivo_lib
