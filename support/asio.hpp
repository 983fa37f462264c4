#pragma once

// Include Asio through this header. Asio's configuration reads libstdc++'s
// macros (aligned allocation among them), so a standard header must come
// first; otherwise translation units disagree on how coroutine frames are
// allocated and freed.
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_executor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
