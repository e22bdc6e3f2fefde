// The render record in PNG files: the chunk walk and zTXt text of any bytes,
// the byte-list text and the record it holds (as loading a file does), and
// splicing a record into any file the walk accepts: the spliced file gives
// the record's text back, and splicing it again changes nothing.
#include "core/files/png_metadata.h"
#include "core/files/utf8_check.h"
#include "fuzz/fuzz_support.h"

namespace chunks = kivo_core::files::png_chunks;
using kivo_core::entities::RenderModelV3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view png = kivo_fuzz::as_text(data, size);

  if (auto text = chunks::first_ztxt_text(png); text.ok() && text->has_value()) {
    if (auto json = chunks::parse_byte_list(**text)) {
      kivo_fuzz::check(chunks::parse_byte_list(chunks::to_byte_list(*json)) == json, "a byte list reads back");
      if (!kivo_core::files::utf8_error(*json)) (void)RenderModelV3::from_json(*json);
    }
  }

  RenderModelV3 record;
  record.status = "FINISHED";
  record.pos = std::string(png.substr(0, 16));
  const std::string text = chunks::to_byte_list(record.to_json_text());
  auto spliced = chunks::splice_metadata_chunk(png, text);
  if (!spliced.ok()) return 0;
  auto read_back = chunks::first_ztxt_text(*spliced);
  kivo_fuzz::check(read_back.ok() && read_back->has_value(), "the spliced file has a zTXt chunk");
  kivo_fuzz::check(**read_back == text, "the spliced file gives the text back");
  auto again = chunks::splice_metadata_chunk(*spliced, text);
  kivo_fuzz::check(again.ok() && *again == *spliced, "splicing the same text again changes nothing");
  return 0;
}
