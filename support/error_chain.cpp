/*
 * Renders an ErrorChain. The outermost context is the display text, and causes lists the remaining
 * contexts from the outside in, then the root's display text and the root's own causes.
 */
#include "support/error_chain.hpp"

#include <fmt/format.h>

namespace support {

ErrorChain ErrorChain::msg(std::string message) { return from(Message{std::move(message)}); }

ErrorChain ErrorChain::context(std::string message) && {
  contexts_.push_back(std::move(message));
  return std::move(*this);
}

std::string ErrorChain::display() const {
  if (!contexts_.empty()) return contexts_.back();
  return root_->display();
}

std::vector<std::string> ErrorChain::causes() const {
  std::vector<std::string> out;
  if (!contexts_.empty()) {
    // The loop starts at size - 2, since the last context is the display text. With contexts
    // ["read config", "start"] over root "no file", the display is "start" and the causes are
    // ["read config", "no file"].
    for (std::size_t i = contexts_.size() - 1; i-- > 0;) out.push_back(contexts_[i]);
    out.push_back(root_->display());
  }
  for (auto& cause : root_->causes()) out.push_back(std::move(cause));
  return out;
}

std::string ErrorChain::debug() const {
  std::string out = display();
  const auto list = causes();
  if (list.empty()) return out;
  out += "\n\nCaused by:";
  for (std::size_t i = 0; i < list.size(); ++i) {
    // A single cause is listed without a number; several are numbered from 0.
    if (list.size() == 1) {
      out += fmt::format("\n    {}", list[i]);
    } else {
      out += fmt::format("\n    {}: {}", i, list[i]);
    }
  }
  return out;
}

}  // namespace support
