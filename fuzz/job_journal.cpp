// The render network worker's job journal ("worker-job.json", read back at
// its next start): the input is the file. Checks: a journal read names its
// network render and counts its upload attempts from zero, short of
// overflowing when the worker counts on; written again it reads back the
// same journal, and the file the worker writes loads as that journal.
#include <climits>
#include <string>

#include "app/network_render/job_journal.h"
#include "fuzz/fuzz_support.h"

namespace nr = kivo_lib::network_render;

namespace {

bool same(const nr::JobJournal& a, const nr::JobJournal& b) {
  return a.network_render_id == b.network_render_id && a.phase == b.phase && a.output == b.output &&
         a.upload_attempts == b.upload_attempts && a.final_status == b.final_status && a.message == b.message &&
         a.step == b.step && a.source_folders == b.source_folders;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kivo_fuzz::ScratchFile file(nr::kJournalFileName);
  static const std::string folder = file.path().substr(0, file.path().rfind('/'));
  file.write(kivo_fuzz::as_text(data, size));

  const auto loaded = nr::load_journal(folder);
  const auto parsed = nr::JobJournal::from_json_text(std::string(kivo_fuzz::as_text(data, size)));
  kivo_fuzz::check(loaded.ok() == parsed.ok(), "the file and its text read alike");
  if (!parsed) return 0;
  kivo_fuzz::check(*loaded && same(**loaded, *parsed), "the file and its text give the same journal");
  const nr::JobJournal& journal = *parsed;
  kivo_fuzz::check(!journal.network_render_id.empty(), "a journal names its network render");
  kivo_fuzz::check(journal.upload_attempts >= 0 && journal.upload_attempts < INT_MAX,
                   "upload attempts count up from zero without overflowing");

  const auto again = nr::JobJournal::from_json_text(journal.to_json_text());
  kivo_fuzz::check(again && same(*again, journal), "a journal read writes back to the same journal");
  kivo_fuzz::check(static_cast<bool>(nr::save_journal(folder, journal)), "the journal is written");
  const auto saved = nr::load_journal(folder);
  kivo_fuzz::check(saved && *saved && same(**saved, journal), "the written journal loads");
  return 0;
}
