#pragma once

#include <utility>  // before Asio: C++20 build of Boost 1.74 needs std::exchange declared

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/dispatch/Dispatch.hpp"

// The dispatch runtime seen as Asio executors, for the platform layers that do network I/O (the
// WebSocket client). It brings Asio in: include it from sources only, never from a public header.
namespace platform::dispatch {

using PoolExecutor = boost::asio::thread_pool::executor_type;
using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// The network thread's context: one thread for the whole process, on which every connection's I/O
// completes.
boost::asio::io_context& ioContext();

// A new strand of the network thread.
IoStrand newIoStrand();

// The strand a queue made by ioQueue() runs its items on; nothing for any other queue. Work run on
// that strand by other means is serialised with the queue's items.
std::optional<IoStrand> strandOf(const Queue& queue);

// Runs `work` at once as an item of `queue`: marked current (isCurrent(), sync checks), the thread
// named after it, an escaping error logged as for any item. Nothing reaches the caller, not even a
// failure of that report (lost as for an async item): the caller goes on with its own work. Only
// for callers that already run on the queue's strand outside any item of it, so that the item
// cannot overlap another one.
void runAsItem(Queue& queue, const Work& work);

}  // namespace platform::dispatch
