// Where the kernel offers a worker neither namespaces nor Landlock, its
// filter alone stands between it and every file its user may read: the
// user's terminals, home and KIVO's own files among them. There the worker
// opens nothing by name once its warm-up is done and before any byte of a
// picture is read, so a decoder a picture takes over opens nothing either.
// A loader that opens its picture by its /proc/self/fd name (OpenEXR's) is
// handed a copy of that descriptor instead; every other name is refused.
#pragma once

namespace kivo_lib::pictures {

// In a worker's environment where nothing else bounds what it may open.
inline constexpr char kOpensNothingAfterWarmUpEntry[] = "KIVO_PICTURE_OPENS_AFTER_WARM_UP=none";

// Whether this worker was started so.
bool asked_to_open_nothing_after_warm_up();

// From now on open, openat and openat2 open nothing by name, in every
// thread of the process, and no program is run: "/proc/self/fd/N" read-only
// is a copy of descriptor N, anything else EACCES (openat2 ENOSYS, as on a
// kernel without it). False, errno set, when the kernel refused the filter.
bool refuse_opening_files();

}  // namespace kivo_lib::pictures
