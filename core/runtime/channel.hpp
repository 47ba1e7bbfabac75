#pragma once
// Channels between tasks are asio's concurrent channels; this names the one
// shape the code uses: values of T, with an error code for closing.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace vellumtide::runtime {

template <class T>
using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

}  // namespace vellumtide::runtime
