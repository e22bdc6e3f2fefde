#include "platform/runtime/not_dumpable.h"

#include <signal.h>
#include <sys/prctl.h>

#include <cstdint>

namespace kivo::runtime {
namespace {

// The signals whose own action dumps core.
constexpr int kDumpingSignals[] = {SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS, SIGXCPU, SIGXFSZ};

void dumpable_again(int signal) {
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  // The handler is gone (SA_RESETHAND) and the signal blocked until it
  // returns: sent again, its own action ends the process with its core. A
  // fault would come again by itself; one sent by another process would not.
  ::raise(signal);
}

// The main thread's overflowed stack still runs the handler.
alignas(16) unsigned char handler_stack[64 * 1024];

}  // namespace

void make_not_dumpable() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  stack_t stack{};
  stack.ss_sp = handler_stack;
  stack.ss_size = sizeof handler_stack;
  const bool own_stack = ::sigaltstack(&stack, nullptr) == 0;
  struct sigaction action{};
  action.sa_handler = dumpable_again;
  action.sa_flags = SA_RESETHAND | (own_stack ? SA_ONSTACK : 0);
  sigemptyset(&action.sa_mask);
  for (const int signal : kDumpingSignals) {
    // A signal the program was started ignoring, or one handled already,
    // stays as it is.
    struct sigaction before{};
    if (::sigaction(signal, nullptr, &before) != 0 || before.sa_handler != SIG_DFL ||
        (before.sa_flags & SA_SIGINFO) != 0) {
      continue;
    }
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace kivo::runtime
