// Boost.Beast as the tests' HTTP clients use it, with the names they write it by.
#pragma once

// GCC's optimiser, with the sanitizers on, takes Beast's optional content length for
// uninitialised; the warning is in Boost, not here. Clang has no such warning.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

namespace dd::testing::beast_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

}  // namespace dd::testing::beast_client
