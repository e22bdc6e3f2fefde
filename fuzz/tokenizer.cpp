// tokenizer.json loading and encoding. The input is a tokenizer document, a
// NUL, and a text: any document loads or fails; a loaded tokenizer encodes
// the text (or a sample when there is none), decodes what it encoded and
// decodes ids taken from the text's bytes, which may be unknown.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/tokenizer/tokenizer.h"

using kivo::tokenizer::Tokenizer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [document, text] = kivo_fuzz::split_at_nul(kivo_fuzz::as_text(data, size));
  auto tokenizer = Tokenizer::from_string(document);
  if (!tokenizer.ok()) return 0;
  if (text.empty()) text = "Hello world! A red fox, 123 <s> caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD";

  for (bool special : {false, true}) {
    auto encoding = tokenizer->encode(text, special);
    if (!encoding.ok()) continue;
    kivo_fuzz::check(encoding->ids.size() == encoding->tokens.size(), "one token text per id");
    (void)tokenizer->decode(encoding->ids, special);
  }

  std::vector<uint32_t> ids(text.size() / 4);
  if (!ids.empty()) std::memcpy(ids.data(), text.data(), ids.size() * 4);
  (void)tokenizer->decode(ids, false);
  (void)tokenizer->decode(ids, true);
  for (uint32_t id : ids) {
    if (auto token = tokenizer->id_to_token(id)) (void)tokenizer->token_to_id(*token);
  }
  (void)tokenizer->vocab_size(true);
  (void)tokenizer->vocab_size(false);
  return 0;
}
