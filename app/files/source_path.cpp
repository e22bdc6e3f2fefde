#include "app/files/source_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/files/beneath_path.h"
#include "app/files/path_confinement.h"

namespace kivo_lib::files {

// The shared read rule without its readability probe: the image loaders name a
// missing or unreadable file in their own words.
kivo::Status check_source_path(std::string_view path) { return check_read_path(path); }

void remove_link_at_output(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return;
  const std::string folder_path = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  const UniqueFd folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!folder.valid() || ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISLNK(st.st_mode)) ::unlinkat(folder.get(), name.c_str(), 0);
}

}  // namespace kivo_lib::files
