// The start-up removal of what a killed "reset venv" or Python set-up left in
// the app folder (".venv.removing-…", ".venv.setup-…"), after the end of a
// set-up a killed copy left running (python::end_left_over_set_up). Finding and setting
// aside the names is quick and happens at once; removing what they hold (an
// environment has tens of thousands of files) runs on a thread of its own,
// off the start path. Only entries directly in the app folder with those
// names are touched, through descriptors, and no link is followed; a removal
// cut by the process's end is taken up by the next start.
#pragma once

#include <string>

namespace kivo_lib {

// Call it only while no other process of this app folder can run (start-up
// holds the database locks first) and before this process can start a
// render. Problems are printed on stderr.
void remove_python_env_leftovers(const std::string& app_folder);

}  // namespace kivo_lib
