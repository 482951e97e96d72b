// Asio names shared by the tunnel engine's networking units; never included outside them.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qm::net {

using asio::awaitable;
using Socket = asio::ip::tcp::socket;

// Completion token of the data path: errors come back as values, never as exceptions.
inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace qm::net
