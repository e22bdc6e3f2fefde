// Running a helper program of the desktop (xdg-mime) without a shell: the
// arguments travel as an argument vector, input and output on /dev/null, no
// other descriptor of ours, and the child is waited for.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace kivo_lib::companions {

// Fails when the program cannot start or does not end with status 0.
kivo::Status run_program(const std::vector<std::string>& arguments);

}  // namespace kivo_lib::companions
