// The type of an asynchronous command's body and of a long-lived task, named without Asio's
// headers: a source that only declares or registers tasks does not preprocess the whole of Asio.
// A source that writes a coroutine (co_await, co_return) includes host/runtime.hpp.
#pragma once

namespace asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace asio

namespace kiv::host {

template <class T = void>
using Task = asio::awaitable<T, asio::any_io_executor>;

}  // namespace kiv::host
