// Handing freed memory back to the system after a large piece of work (a
// large picture, a large request body): the program's jemalloc runs with
// decay off and keeps every freed page otherwise.
#pragma once

namespace kivo::runtime {

// jemalloc's cached pages when it is the process allocator, else glibc's
// free heap top and pages.
void release_freed_memory();

}  // namespace kivo::runtime
