// The image library's private temporary folder. libvips (8.14) names each
// file it spills a large decoded picture to from TMPDIR as it makes it
// (g_getenv, not GLib's g_get_tmp_dir, which would keep its first answer),
// with mode 0644, and ImageMagick reads TMPDIR each time too. So this
// process's TMPDIR names a folder only this user can enter, set once at
// start before any other thread runs; the programs KIVO starts, and its
// relaunch, get the TMPDIR KIVO was started with
// (kivo::runtime::child_environment), so a relaunch finds the same folder.
#pragma once

#include <string>

namespace kivo_lib::files {

struct PictureTempFolder {
  std::string path;  // empty when none could be made
  bool kept = false;  // the one every run uses, left in place at the end
  std::string note;   // what the log says, when TMPDIR could not serve
};

// In `tmpdir` when other users cannot move what is made there: every folder
// on its path (links resolved) is this user's or root's, and one that others
// may write is sticky, as /tmp is. Else (unset, not absolute, not a folder,
// or not safe so) in /tmp, else in $XDG_RUNTIME_DIR, on the same terms, with
// a note. There: "kivo-pictures-<uid>" when it is ours and private, else one of
// this process's own, "kivo-pictures-<uid>-<pid>-XXXXXX", the one it already
// has if any (a relaunch keeps the process id). Such folders of processes
// that are gone are removed on the way (links and other users' entries are
// never touched). A `tmpdir` that is itself one of these folders is used as
// it is.
PictureTempFolder choose_picture_temp_folder(const char* tmpdir);

// Chooses the folder from this process's TMPDIR and sets TMPDIR to it for
// this process alone; a folder of its own is removed when the process ends
// through exit or quick_exit. Once per process: later calls answer the
// first choice. Before any other thread runs.
const PictureTempFolder& use_picture_temp_folder();

}  // namespace kivo_lib::files
