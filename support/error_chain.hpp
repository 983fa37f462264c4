#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace support {

// A value that can enter an ErrorChain: it has a display text and a
// diagnostic text. It may also name its causes (outermost first).
template <class E>
concept ChainableError = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
  { e.debug() } -> std::convertible_to<std::string>;
};

template <class E>
concept HasCauses = requires(const E& e) {
  { e.causes() } -> std::convertible_to<std::vector<std::string>>;
};

// Holds exactly one error value of any type, or a plain message, plus the
// context messages wrapped around it. It tells whether it holds a value of a
// given type and hands it back.
class ErrorChain {
 public:
  template <ChainableError E>
  static ErrorChain from(E value) {
    return ErrorChain(std::make_shared<Holder<E>>(std::move(value)));
  }
  static ErrorChain msg(std::string message);

  // Wraps the chain in a context message: the message becomes the display
  // text and the previous display text the first cause.
  ErrorChain context(std::string message) &&;

  template <class E>
  bool is() const {
    return contexts_.empty() && root_->type() == typeid(E);
  }
  // The held value, when it is of type E and no context wraps it.
  template <class E>
  const E* get() const {
    if (!is<E>()) return nullptr;
    return &static_cast<const Holder<E>*>(root_.get())->value;
  }
  // The held value of type E anywhere under its contexts.
  template <class E>
  const E* find() const {
    if (root_->type() != typeid(E)) return nullptr;
    return &static_cast<const Holder<E>*>(root_.get())->value;
  }

  std::string display() const;
  // The causes below the display text, outermost first.
  std::vector<std::string> causes() const;
  // The display text, then "Caused by:" and the numbered causes.
  std::string debug() const;

 private:
  struct Base {
    virtual ~Base() = default;
    virtual std::type_index type() const = 0;
    virtual std::string display() const = 0;
    virtual std::vector<std::string> causes() const = 0;
  };
  template <class E>
  struct Holder final : Base {
    explicit Holder(E v) : value(std::move(v)) {}
    std::type_index type() const override { return typeid(E); }
    std::string display() const override { return value.display(); }
    std::vector<std::string> causes() const override {
      if constexpr (HasCauses<E>) {
        return value.causes();
      } else {
        return {};
      }
    }
    E value;
  };
  struct Message {
    std::string text;
    std::string display() const { return text; }
    std::string debug() const { return text; }
  };

  explicit ErrorChain(std::shared_ptr<const Base> root) : root_(std::move(root)) {}

  std::shared_ptr<const Base> root_;
  std::vector<std::string> contexts_;  // innermost first
};

// The result of a step whose failure travels as an error chain.
template <class T>
using ChainResult = Result<T, ErrorChain>;

// The failure of such a step: a chain that starts with `error`.
template <ChainableError E>
unexpected<ErrorChain> chained(E error) {
  return fail(ErrorChain::from(std::move(error)));
}

}  // namespace support
