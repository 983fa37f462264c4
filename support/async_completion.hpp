#pragma once

#include <tuple>
#include <utility>

#include "support/asio.hpp"

namespace support {

// The completion handler of an asynchronous operation that is still pending.
// Until it completes it keeps the handler's executor from running out of
// work; it delivers the result on that executor, never inside the caller.
template <class Handler>
class PendingCompletion {
 public:
  explicit PendingCompletion(Handler handler)
      : work_(asio::make_work_guard(handler, asio::system_executor())),
        handler_(std::move(handler)) {}

  PendingCompletion(PendingCompletion&&) = default;
  PendingCompletion& operator=(PendingCompletion&&) = default;

  template <class... Args>
  void complete(Args&&... args) && {
    asio::post(work_.get_executor(), [handler = std::move(handler_),
                                      values =
                                          std::make_tuple(std::forward<Args>(args)...)]() mutable {
      std::apply([&handler](auto&&... v) { std::move(handler)(std::forward<decltype(v)>(v)...); },
                 std::move(values));
    });
    work_.reset();
  }

 private:
  using Work = decltype(asio::make_work_guard(std::declval<Handler&>(), asio::system_executor()));

  Work work_;
  Handler handler_;
};

}  // namespace support
