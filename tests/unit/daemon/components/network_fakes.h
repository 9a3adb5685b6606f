#pragma once
// Outside services of the upnp component and of external address discovery, on loopback: a
// wallet server answering the UDP status ping and an IP-lookup web server with a fixed
// answer (both on the test's own loop), and the path of the fake gateway. Test-only.

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "wallet/rpc/status_ping.h"

namespace vorn::test {

// tests/sim/upnp_gateway.py. __FILE__ may be relative to the build folder (ccache's base
// folder rewrites it), which is two levels above this test program.
inline std::string upnp_gateway_script() {
  std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
  if (here.is_relative()) here = std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / ".." / here;
  return (here / ".." / ".." / ".." / "sim" / "upnp_gateway.py").lexically_normal();
}

// Answers each status ping with a pong that says it saw `seen_ip`. With `reply_from_other_port`
// the pong leaves from a second socket, as a spoofer on the same host would send it.
class FakePongServer {
 public:
  FakePongServer(boost::asio::io_context& io, const std::string& address, std::string seen_ip,
                 bool reply_from_other_port = false)
      : state_(std::make_shared<State>(io, address, std::move(seen_ip), reply_from_other_port)) {
    boost::asio::co_spawn(io, serve(state_), boost::asio::detached);
  }
  ~FakePongServer() {
    boost::system::error_code ignored;
    state_->socket.close(ignored);
    state_->other.close(ignored);
  }
  std::uint16_t port() const { return state_->socket.local_endpoint().port(); }
  int pings() const { return state_->pings; }

 private:
  // Shared with the serving coroutine, which outlives this object until it sees the close.
  struct State {
    State(boost::asio::io_context& io, const std::string& address, std::string seen, bool other_port)
        : socket(io, {boost::asio::ip::make_address_v4(address), 0}),
          other(io, {boost::asio::ip::make_address_v4(address), 0}),
          seen_ip(std::move(seen)),
          reply_from_other_port(other_port) {}
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::socket other;
    std::string seen_ip;
    bool reply_from_other_port;
    int pings = 0;
  };

  static boost::asio::awaitable<void> serve(std::shared_ptr<State> state) {
    std::array<char, 1024> buffer{};
    for (;;) {
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = co_await state->socket.async_receive_from(
          boost::asio::buffer(buffer), from, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (!state->socket.is_open()) co_return;
      if (ec) continue;
      ++state->pings;
      wallet::rpc::decode_ping(std::string_view(buffer.data(), n));
      wallet::rpc::Pong pong;
      pong.available = true;
      pong.ip = boost::asio::ip::make_address_v4(state->seen_ip).to_bytes();
      const std::string reply = pong.encode();
      auto& out = state->reply_from_other_port ? state->other : state->socket;
      out.send_to(boost::asio::buffer(reply), from, 0, ec);
    }
  }

  std::shared_ptr<State> state_;
};

// One canned HTTP answer to every request, on 127.0.0.1.
class FakeLookupServer {
 public:
  FakeLookupServer(boost::asio::io_context& io, int status, std::string body)
      : acceptor_(std::make_shared<boost::asio::ip::tcp::acceptor>(
            io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address_v4("127.0.0.1"), 0})) {
    std::string response = "HTTP/1.1 " + std::to_string(status) +
                           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
    boost::asio::co_spawn(io, serve(acceptor_, std::move(response)), boost::asio::detached);
  }
  ~FakeLookupServer() {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port()) + "/ip"; }

 private:
  // The acceptor is shared with the serving coroutine, which outlives this object until it
  // sees the close.
  static boost::asio::awaitable<void> serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                            std::string response) {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor->async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (!acceptor->is_open()) co_return;
      if (ec) continue;
      boost::asio::streambuf request;
      co_await boost::asio::async_read_until(socket, request, "\r\n\r\n",
                                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (!ec)
        co_await boost::asio::async_write(socket, boost::asio::buffer(response),
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

}  // namespace vorn::test
