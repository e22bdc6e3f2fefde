// Runs a program as on a kernel that refuses what the picture workers'
// confinement would take, so that KIVO's fallback is taken for real and no
// system setting changes: a system-call filter of this process, inherited by
// the program and everything it starts, answers.
//
//   layers_refused [--no-landlock] [--powerless-namespaces] -- PROGRAM [ARGUMENTS...]
//
// By default no user namespace can be made (clone and unshare with
// CLONE_NEWUSER: EPERM; clone3: ENOSYS, so the C library takes clone), as
// where a distribution refuses them to unprivileged programs.
// --powerless-namespaces: user namespaces are made but give no power
// (mount and pivot_root: EPERM), as under Ubuntu's AppArmor default.
// --no-landlock: the kernel has no Landlock (its calls: ENOSYS).
// Landlock's ABI is capped per process by KIVO_PICTURE_LANDLOCK_ABI.
#include <seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

int usage() {
  std::fprintf(stderr, "usage: layers_refused [--no-landlock] [--powerless-namespaces] -- PROGRAM [ARGUMENTS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool landlock = true, powerless = false;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string_view option = argv[at];
    if (option == "--") {
      ++at;
      break;
    }
    if (option == "--no-landlock") {
      landlock = false;
    } else if (option == "--powerless-namespaces") {
      powerless = true;
    } else {
      return usage();
    }
  }
  if (at >= argc) return usage();

  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (!filter) return 1;
  bool ok = true;
  const uint32_t refused = SCMP_ACT_ERRNO(EPERM), unknown = SCMP_ACT_ERRNO(ENOSYS);
  if (powerless) {
    for (const char* name : {"mount", "pivot_root", "fsopen", "fsmount", "open_tree", "move_mount", "mount_setattr"}) {
      const int number = seccomp_syscall_resolve_name(name);
      if (number != __NR_SCMP_ERROR) ok = ok && seccomp_rule_add(filter, refused, number, 0) == 0;
    }
  } else {
    ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(clone), 1,
                                SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER)) == 0;
    ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(unshare), 1,
                                SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER)) == 0;
    // Its flags are out of the filter's reach (in memory): none at all.
    ok = ok && seccomp_rule_add(filter, unknown, SCMP_SYS(clone3), 0) == 0;
  }
  if (!landlock) {
    for (const int number : {444, 445, 446}) ok = ok && seccomp_rule_add(filter, unknown, number, 0) == 0;
  }
  // Without privileges a filter needs no new privileges: a root caller
  // keeps its own.
  ok = ok && seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, ::geteuid() == 0 ? 0 : 1) == 0;
  if (!ok || seccomp_load(filter) != 0) {
    std::fprintf(stderr, "layers_refused: the filter could not be loaded: %s\n", std::strerror(errno));
    return 1;
  }
  seccomp_release(filter);
  ::execvp(argv[at], argv + at);
  std::fprintf(stderr, "layers_refused: %s: %s\n", argv[at], std::strerror(errno));
  return 127;
}
