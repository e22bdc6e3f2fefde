// Linked into the picture worker programs only: their allocations pass
// through here on the way to the C library's, so that a worker whose data
// cap refused memory says so as it dies. The image library ends the
// process when its allocator fails (GLib aborts), which would otherwise look
// like any crash to KIVO.
#pragma once

namespace kivo_lib::pictures {

// From here on, a fatal signal after a refused allocation ends the process
// with kWorkerOutOfMemoryStatus instead.
void end_as_out_of_memory_after_refused_allocations();

}  // namespace kivo_lib::pictures
