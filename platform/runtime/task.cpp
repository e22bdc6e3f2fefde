#include "platform/runtime/task.h"

#include "platform/text/quoted_text.h"

namespace kivo::runtime {

std::string quoted(const std::string& text) { return kivo::text::escaped_quoted(text); }

std::string JoinError::to_string() const {
  std::string text = "task " + std::to_string(task_id);
  if (kind == Kind::Cancelled) return text + " was cancelled";
  if (!panic_message) return text + " panicked";
  return text + " panicked with message " + quoted(*panic_message);
}

}  // namespace kivo::runtime
