// How a read of the WebSocket connector ends at the service's close frame:
// the text of a failure close, then the connector against an in-process
// server on 127.0.0.1 that closes with each kind of code, politely or with a
// reset right after its close frame, and that answers our own close.
#include "../src/ws_close.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velto/runtime/runtime.hpp"
#include "velto/stt-remote-core/ws.hpp"

namespace velto::stt::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using stt::detail::service_close_failure;

// ---- the text ----------------------------------------------------------------------------

struct TextCase {
  std::uint16_t code;
  std::string reason;
  std::optional<std::string> text;
};

TEST(ServiceCloseFailure, OrdinaryCodesAreNoFailureAndOthersNameCodeAndReason) {
  const std::string longest = std::string(121, 'a') + "\xC3\xA9";       // 123 bytes
  const std::string too_long = std::string(122, 'a') + "\xC3\xA9" + "z";  // the letter would end past 123
  const std::vector<TextCase> cases = {
      {0, "", std::nullopt},
      {0, "odd", std::nullopt},
      {1000, "bye", std::nullopt},
      {1001, "going away", std::nullopt},
      {1011, "NET-0001 no audio", "closed by service: 1011 NET-0001 no audio"},
      {1008, "", "closed by service: 1008"},
      {1002, "x", "closed by service: 1002 x"},
      {3005, "session expired", "closed by service: 3005 session expired"},
      {4001, "bad\r\nkey\t!", "closed by service: 4001 bad\\r\\nkey\\t!"},
      {4000, "esc\x1b[0m del\x7f nul", std::string("closed by service: 4000 esc\\u{1b}[0m del\\u{7f} nul")},
      // C1 controls (U+0085 next line) and the Unicode line and paragraph
      // separators break lines too; other letters stay as they came.
      {4000, "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d\xC3\xA9t\xC3\xA9",
       "closed by service: 4000 a\\u{85}b\\u{2028}c\\u{2029}d\xC3\xA9t\xC3\xA9"},
      // Not UTF-8: each bad sequence as U+FFFD.
      {4000, "x\xFFy\xE2\x80", "closed by service: 4000 x\xEF\xBF\xBDy\xEF\xBF\xBD"},
      {4000, longest, "closed by service: 4000 " + longest},
      {4000, too_long, "closed by service: 4000 " + std::string(122, 'a')},
      {4000, std::string(1000, 'b'), "closed by service: 4000 " + std::string(123, 'b')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_close_failure(c.code, c.reason), c.text) << c.code << " " << c.reason;
  }
}

// ---- the connector -----------------------------------------------------------------------

// How the server ends its one connection after sending "hi".
enum class Ending {
  close,        // its close frame, then the wait for the client's answer
  close_reset,  // its close frame written raw, the client's answer read, then a TCP reset
  answer,       // waits for the client's close frame and answers it with its own frame, raw,
                // then ends the TCP connection
};

// A close frame from the server (unmasked); no code when `code` is 0.
std::string close_frame(std::uint16_t code, const std::string& reason) {
  std::string payload;
  if (code != 0) {
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload += reason;
  }
  std::string frame = "\x88";
  frame.push_back(static_cast<char>(payload.size()));
  return frame + payload;
}

class Server {
 public:
  Server(Ending ending, std::uint16_t code, std::string reason)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, ending, code, reason] { serve(ending, code, reason); });
  }
  ~Server() { thread_.join(); }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  void serve(Ending ending, std::uint16_t code, const std::string& reason) {
    tcp::socket socket(io_);
    acceptor_.accept(socket);
    websocket::stream<tcp::socket> ws(std::move(socket));
    beast::error_code ec;
    ws.accept(ec);
    if (ec) return;
    ws.text(true);
    ws.write(asio::buffer(std::string_view("hi")), ec);
    if (ec) return;
    auto& raw = ws.next_layer();
    char buf[256];
    if (ending == Ending::close) {
      websocket::close_reason why;
      if (code != 0) why = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
      ws.close(why, ec);
      beast::flat_buffer buffer;
      while (!ec) ws.read(buffer, ec);  // until the client's answer
      return;
    }
    if (ending == Ending::answer) {
      (void)raw.read_some(asio::buffer(buf), ec);  // the client's close frame
      if (ec) return;
    }
    asio::write(raw, asio::buffer(close_frame(code, reason)), ec);
    if (ending == Ending::close_reset) {
      (void)raw.read_some(asio::buffer(buf), ec);  // the client's answer: it has read our frame
      raw.set_option(asio::socket_base::linger(true, 0), ec);
    } else {
      // The server ends the TCP connection first; the client then goes.
      raw.shutdown(tcp::socket::shutdown_send, ec);
      while (!ec) (void)raw.read_some(asio::buffer(buf), ec);
    }
    raw.close(ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

std::string describe(const Received& r) {
  switch (r.kind) {
    case Received::Kind::text: return "text:" + r.data;
    case Received::Kind::binary: return "binary:" + r.data;
    case Received::Kind::closed: return "closed";
    case Received::Kind::error: return "error:" + r.data;
  }
  return "?";
}

// What the client reads: "hi", then what ends the connection, then one more
// read after the end.
std::vector<std::string> read_to_the_end(const std::string& url) {
  return rt::block_on([](std::string url) -> asio::awaitable<std::vector<std::string>> {
    auto conn = co_await connect(url, {});
    if (!conn) co_return std::vector<std::string>{"connect: " + conn.error().to_string()};
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      Received r = co_await conn->receive();
      out.push_back(describe(r));
    }
    co_return out;
  }(url));
}

struct CloseCase {
  std::uint16_t code;
  std::string reason;
  std::string end;  // what the read after "hi" gives
};

std::vector<CloseCase> close_cases() {
  return {
      {1000, "bye", "closed"},
      {1001, "going away", "closed"},
      {0, "", "closed"},
      {1011, "NET-0001 no audio", "error:closed by service: 1011 NET-0001 no audio"},
      {1008, "quota", "error:closed by service: 1008 quota"},
      {4001, "unauthorised\nretry", "error:closed by service: 4001 unauthorised\\nretry"},
      {3005, "", "error:closed by service: 3005"},
  };
}

class EachEnding : public ::testing::TestWithParam<Ending> {};

INSTANTIATE_TEST_SUITE_P(ServiceClose, EachEnding, ::testing::Values(Ending::close, Ending::close_reset),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                           return info.param == Ending::close ? std::string("polite") : std::string("reset");
                         });

// A failure code is one error item, however the connection ends behind the
// frame; an ordinary one is the end. Nothing follows either.
TEST_P(EachEnding, TheCloseFrameSaysHowTheReadEnds) {
  for (const auto& c : close_cases()) {
    Server server(GetParam(), c.code, c.reason);
    EXPECT_EQ(read_to_the_end(server.url()), (std::vector<std::string>{"text:hi", c.end, "closed"}))
        << c.code << " " << c.reason;
  }
}

// The service's answer to our own close frame ends our closing handshake,
// whatever its code: the pending read ends as the connection's end.
TEST(ServiceClose, TheAnswerToOurCloseIsNoFailure) {
  Server server(Ending::answer, 1011, "NET-0001");
  auto got = rt::block_on([](std::string url) -> asio::awaitable<std::vector<std::string>> {
    auto conn = co_await connect(url, {});
    if (!conn) co_return std::vector<std::string>{"connect: " + conn.error().to_string()};
    std::vector<std::string> out;
    Received first = co_await conn->receive();
    out.push_back(describe(first));
    auto channel = rt::channel<std::string>(1);
    auto tx = std::move(channel.first);
    auto rx = std::move(channel.second);
    asio::co_spawn(
        conn->executor(),
        [](Connection c, rt::Sender<std::string> tx) -> asio::awaitable<void> {
          Received r = co_await c.receive();
          std::string seen = describe(r);
          (void)co_await tx.send(std::move(seen));
        }(*conn, std::move(tx)),
        asio::detached);
    SendResult closed = co_await conn->close();
    if (closed) {
      out.push_back("close ok");
    } else {
      out.push_back("close: " + closed.error());
    }
    auto r = co_await rx.recv();
    if (r) {
      out.push_back(*r);
    } else {
      out.push_back("no read");
    }
    co_return out;
  }(server.url()));
  EXPECT_EQ(got, (std::vector<std::string>{"text:hi", "close ok", "closed"}));
}

}  // namespace
}  // namespace velto::stt::ws
