// Commands on the local hub cache and the token file, without the network:
// the cache's folders (list_huggingface_cache), a cached repository's newest
// snapshot folder (hf_repo_to_local_folder), the stored token in masked form
// (get_huggingface_token) and storing a new token (set_huggingface_token).
// The token never appears in output or error texts.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace kivo_lib::huggingface {

kivo::Result<std::vector<std::string>> list_huggingface_cache();

// "not found" when the repository has no snapshot folder.
kivo::Result<std::string> hf_repo_to_local_folder(const std::string& reponame);

// The masked token, or "No Token".
kivo::Result<std::string> get_huggingface_token();

// Stores the token byte for byte in the token file (owner-only, 0600, a
// link at its path replaced rather than followed), creating the hub home
// when its parent exists; an empty token changes nothing. Refused: a token that cannot travel in a header once trimmed.
kivo::Status set_huggingface_token(const std::string& token);

}  // namespace kivo_lib::huggingface
