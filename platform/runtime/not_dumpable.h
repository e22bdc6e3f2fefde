// Keeps the process's memory out of reach of other processes of its user
// (a picture worker taken over by a file, where no namespace or Landlock
// holds it, among them): the process is not dumpable, so none can read or
// write it through /proc/<pid>/mem, trace it, or open its descriptors.
// Root keeps its reach. A crash still leaves a core file where the system
// keeps them: a signal that dumps core makes the process dumpable again
// before it ends.
//
// Called first thing at every start: an exec (a relaunch) makes the
// program dumpable again.
#pragma once

namespace kivo::runtime {

void make_not_dumpable();

}  // namespace kivo::runtime
