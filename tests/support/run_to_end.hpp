#pragma once

#include <optional>
#include <utility>

#include "support/asio.hpp"

namespace tests::support {

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// Runs `task` on an io_context of the calling thread until it completes.
template <class T>
T run_to_end(asio::awaitable<T> task) {
  asio::io_context context;
  std::optional<T> out;
  asio::co_spawn(context, store_result(std::move(task), out), asio::detached);
  context.run();
  return std::move(*out);
}

}  // namespace tests::support
