#include "platform/tokenizer/tokenizer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files/regular_file.h"
#include "platform/tokenizer/added_vocabulary.h"
#include "platform/tokenizer/decoders.h"
#include "platform/tokenizer/json_document.h"
#include "platform/tokenizer/model.h"
#include "platform/tokenizer/normalizers.h"
#include "platform/tokenizer/post_processors.h"
#include "platform/tokenizer/pre_tokenizers.h"
#include "platform/tokenizer/unicode_text.h"

namespace kivo::tokenizer {

namespace {

struct Truncation {
  size_t max_length = 0;
  bool from_left = false;
};

struct Padding {
  std::optional<size_t> fixed_length;  // none: pad to the sequence's own length
  size_t multiple_of = 0;
  bool on_left = false;
  uint32_t pad_id = 0;
};

Result<std::optional<Truncation>> read_truncation(const JsonValue& config) {
  if (config.is_absent()) return std::optional<Truncation>();
  if (!config.is_object()) return make_error("truncation must be an object");
  auto max_length = config.get("max_length").as_int();
  if (!max_length || *max_length < 0) return make_error("truncation: max_length must be a non-negative integer");
  Truncation t;
  t.max_length = static_cast<size_t>(*max_length);
  t.from_left = config.get("direction").as_string() == "Left";
  return std::optional<Truncation>(t);
}

Result<std::optional<Padding>> read_padding(const JsonValue& config) {
  if (config.is_absent()) return std::optional<Padding>();
  if (!config.is_object()) return make_error("padding must be an object");
  Padding p;
  JsonValue strategy = config.get("strategy");
  if (JsonValue fixed = strategy.get("Fixed"); fixed.exists()) {
    auto n = fixed.as_int();
    if (!n || *n < 0) return make_error("padding: Fixed length must be a non-negative integer");
    p.fixed_length = static_cast<size_t>(*n);
  }
  if (auto multiple = config.get("pad_to_multiple_of").as_int(); multiple && *multiple > 0) {
    p.multiple_of = static_cast<size_t>(*multiple);
  }
  p.on_left = config.get("direction").as_string() == "Left";
  if (JsonValue id = config.get("pad_id"); id.exists()) {
    auto n = id.as_int();
    if (!n || *n < 0 || *n > UINT32_MAX) return make_error("padding: pad_id must be a token id");
    p.pad_id = static_cast<uint32_t>(*n);
  }
  return std::optional<Padding>(p);
}

}  // namespace

struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  std::optional<AddedVocabulary> added;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
  size_t full_vocab_size = 0;

  std::optional<std::string_view> token_of(uint32_t id) const {
    if (auto token = added->id_to_token(id)) return token;
    return model->id_to_token(id);
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  const auto opened = kivo::files::open_regular_file(path);
  if (opened.wrong_kind) return make_error(kivo::files::not_regular_file_text(path.string()));
  if (!opened.ok()) {
    return make_error("cannot open tokenizer file " + path.string() + ": " + std::strerror(opened.error));
  }
  const size_t size = static_cast<size_t>(opened.info.st_size);
  auto buffer = std::make_unique_for_overwrite<char[]>(size + 1);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(opened.fd, buffer.get() + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  ::close(opened.fd);
  if (done != size) return make_error("cannot read tokenizer file " + path.string());
  auto document = JsonDocument::parse_buffer(std::move(buffer), static_cast<size_t>(size));
  if (!document) return make_error(path.string() + ": " + document.error());
  auto tokenizer = from_document(document.value());
  if (!tokenizer) return make_error(path.string() + ": " + tokenizer.error());
  return tokenizer;
}

Result<Tokenizer> Tokenizer::from_string(std::string_view json) {
  auto document = JsonDocument::parse(json);
  if (!document) return make_error(document.error());
  return from_document(document.value());
}

Result<Tokenizer> Tokenizer::from_document(const JsonDocument& document) {
  JsonValue root = document.root();
  if (!root.is_object()) return make_error("a tokenizer file must hold a JSON object");

  auto impl = std::make_unique<Impl>();
  auto normalizer = make_normalizer(root.get("normalizer"));
  if (!normalizer) return make_error("normalizer: " + normalizer.error());
  impl->normalizer = std::move(normalizer.value());
  auto pre_tokenizer = make_pre_tokenizer(root.get("pre_tokenizer"));
  if (!pre_tokenizer) return make_error("pre_tokenizer: " + pre_tokenizer.error());
  impl->pre_tokenizer = std::move(pre_tokenizer.value());
  JsonValue model_config = root.get("model");
  if (!model_config.exists()) return make_error("a tokenizer file needs a model");
  auto model = make_model(model_config);
  if (!model) return make_error("model: " + model.error());
  impl->model = std::move(model.value());
  auto post_processor = make_post_processor(root.get("post_processor"));
  if (!post_processor) return make_error("post_processor: " + post_processor.error());
  impl->post_processor = std::move(post_processor.value());
  auto decoder = make_decoder(root.get("decoder"));
  if (!decoder) return make_error("decoder: " + decoder.error());
  impl->decoder = std::move(decoder.value());
  auto truncation = read_truncation(root.get("truncation"));
  if (!truncation) return make_error(truncation.error());
  impl->truncation = truncation.value();
  auto padding = read_padding(root.get("padding"));
  if (!padding) return make_error(padding.error());
  impl->padding = padding.value();

  auto added = AddedVocabulary::build(root.get("added_tokens"), *impl->model, impl->normalizer.get());
  if (!added) return make_error("added_tokens: " + added.error());
  impl->added.emplace(std::move(added.value()));

  size_t extra = 0;
  for (const auto& [content, id] : impl->added->entries()) {
    if (!impl->model->token_to_id(content)) ++extra;
  }
  impl->full_vocab_size = impl->model->vocab_size() + extra;
  return Tokenizer(std::move(impl));
}

Result<std::vector<uint32_t>> Tokenizer::encode_ids(std::string_view text, bool add_special_tokens) const {
  if (first_invalid_utf8(text) != std::string_view::npos) return make_error("the text to encode is not valid UTF-8");
  const Impl& impl = *impl_;
  std::vector<TextPiece> pieces;
  Status status = impl.added->extract_and_normalize(text, impl.normalizer.get(), pieces);
  if (!status) return make_error(status.error());
  if (impl.pre_tokenizer) {
    status = impl.pre_tokenizer->pre_tokenize(pieces);
    if (!status) return make_error(status.error());
  }
  std::vector<uint32_t> ids;
  ids.reserve(text.size() / 3 + 4);
  for (const auto& piece : pieces) {
    if (piece.is_added_token) {
      ids.push_back(piece.token_id);
      continue;
    }
    if (piece.text.empty()) continue;
    status = impl.model->tokenize(piece.text, ids);
    if (!status) return make_error(status.error());
  }
  if (impl.truncation) {
    size_t added = add_special_tokens && impl.post_processor ? impl.post_processor->added_count() : 0;
    size_t limit = impl.truncation->max_length > added ? impl.truncation->max_length - added : 0;
    if (ids.size() > limit) {
      if (impl.truncation->from_left) {
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(limit));
      } else {
        ids.resize(limit);
      }
    }
  }
  if (impl.post_processor) impl.post_processor->process(ids, add_special_tokens);
  if (impl.padding) {
    size_t target = impl.padding->fixed_length.value_or(ids.size());
    size_t multiple = impl.padding->multiple_of;
    if (multiple > 0 && target % multiple != 0) target += multiple - target % multiple;
    if (ids.size() < target) {
      size_t count = target - ids.size();
      ids.insert(impl.padding->on_left ? ids.begin() : ids.end(), count, impl.padding->pad_id);
    }
  }
  return ids;
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  auto ids = encode_ids(text, add_special_tokens);
  if (!ids) return make_error(ids.error());
  Encoding encoding;
  encoding.ids = std::move(ids.value());
  encoding.tokens.reserve(encoding.ids.size());
  for (uint32_t id : encoding.ids) encoding.tokens.emplace_back(impl_->token_of(id).value_or(""));
  return encoding;
}

Result<std::string> Tokenizer::decode(std::span<const uint32_t> ids, bool skip_special_tokens) const {
  const Impl& impl = *impl_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (uint32_t id : ids) {
    auto token = impl.token_of(id);
    if (!token) continue;
    if (skip_special_tokens && impl.added->is_special(*token)) continue;
    tokens.emplace_back(*token);
  }
  if (!impl.decoder) {
    std::string joined;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) joined.push_back(' ');
      joined += tokens[i];
    }
    return joined;
  }
  Status status = impl.decoder->decode_chain(tokens);
  if (!status) return make_error(status.error());
  std::string text;
  for (const auto& token : tokens) text += token;
  return text;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = impl_->added->token_to_id(token)) return id;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  auto token = impl_->token_of(id);
  if (!token) return std::nullopt;
  return std::string(*token);
}

bool Tokenizer::is_special_token(std::string_view token) const { return impl_->added->is_special(token); }

size_t Tokenizer::vocab_size(bool with_added_tokens) const {
  return with_added_tokens ? impl_->full_vocab_size : impl_->model->vocab_size();
}

std::unordered_map<std::string, uint32_t> Tokenizer::vocab(bool with_added_tokens) const {
  std::unordered_map<std::string, uint32_t> result;
  result.reserve(impl_->full_vocab_size);
  impl_->model->for_each_token([&](std::string_view token, uint32_t id) { result.emplace(token, id); });
  if (with_added_tokens) {
    for (const auto& [content, id] : impl_->added->entries()) result.insert_or_assign(content, id);
  }
  return result;
}

}  // namespace kivo::tokenizer
