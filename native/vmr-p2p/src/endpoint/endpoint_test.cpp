#include "endpoint/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "endpoint/ticket.h"
#include "vmr-identity/tests/test_util.h"

namespace vmr::p2p {
namespace {

using identity::testing::seed_of;

std::shared_ptr<Endpoint> bound(uint8_t b, EndpointLimits limits = {}) {
  auto ep = Endpoint::bind(seed_of(b), "127.0.0.1", limits);
  EXPECT_TRUE(ep.ok()) << (ep.ok() ? "" : ep.error().message);
  return ep.value();
}

// Answers every stream of every incoming connection with "echo:" + request.
std::thread echo_server(std::shared_ptr<Endpoint> ep) {
  return std::thread([ep] {
    while (auto in = ep->accept()) {
      if (!in->ok()) continue;
      std::shared_ptr<Connection> conn = std::move(in->value());
      std::thread([conn] {
        while (true) {
          auto s = conn->accept_stream();
          if (!s.ok()) return;
          auto req = s.value()->read_to_end(kMessageCap);
          if (!req.ok()) continue;
          (void)s.value()->write("echo:" + req.value().substr(0, 16), true);
        }
      }).detach();
    }
  });
}

TEST(Endpoint, RequestAndAnswerBothWaysCheckIds) {
  auto a = bound(1), b = bound(2);
  std::thread server = echo_server(b);
  auto conn = a->dial(b->address());
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(conn.value()->remote_id_text(), b->id_text());
  for (int i = 0; i < 3; ++i) {  // one stream per exchange
    auto s = conn.value()->open_stream();
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.value()->write("hi" + std::to_string(i), true).ok());
    auto answer = s.value()->read_to_end(kMessageCap);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer.value(), "echo:hi" + std::to_string(i));
  }
  // Dialling b's address while expecting another id fails the handshake.
  identity::EndpointAddress wrong = b->address();
  wrong.id = a->id();
  auto refused = a->dial(wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("TLS alert"), std::string::npos) << refused.error().message;
  b->close();
  server.join();
}

TEST(Endpoint, AcceptorSeesFailedHandshakesAndOtherAlpn) {
  auto a = bound(3), b = bound(4);
  auto conn = a->dial(b->address(), "velmora/other/0");
  ASSERT_FALSE(conn.ok());
  auto in = b->accept();
  ASSERT_TRUE(in.has_value());
  EXPECT_FALSE(in->ok());
  EXPECT_NE(in->error().message.find("handshake failed"), std::string::npos) << in->error().message;
}

TEST(Endpoint, MessagesStopAtTheCap) {
  auto a = bound(5), b = bound(6);
  std::thread server([b] {
    auto in = b->accept();
    ASSERT_TRUE(in && in->ok());
    auto& conn = in->value();
    for (size_t size : {kMessageCap, kMessageCap + 1}) {
      auto s = conn->accept_stream();
      ASSERT_TRUE(s.ok());
      (void)s.value()->read_to_end(16);
      (void)s.value()->write(std::string(size, 'x'), true);
    }
    conn->wait_closed();
  });
  auto conn = a->dial(b->address());
  ASSERT_TRUE(conn.ok());
  for (size_t size : {kMessageCap, kMessageCap + 1}) {
    auto s = conn.value()->open_stream();
    ASSERT_TRUE(s.value()->write("q", true).ok());
    auto answer = s.value()->read_to_end(kMessageCap);
    if (size == kMessageCap) {
      ASSERT_TRUE(answer.ok()) << answer.error().message;
      EXPECT_EQ(answer.value().size(), kMessageCap);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().message, "the message is longer than 1048576 bytes");
    }
  }
  conn.value()->close(0, "done");
  server.join();
}

TEST(Endpoint, DialToASilentPortFailsAtTheHandshakeLimit) {
  EndpointLimits limits;
  limits.handshake_timeout_ms = 800;
  auto a = bound(7, limits);
  auto silent = Endpoint::bind(seed_of(8), "127.0.0.1").value();
  identity::EndpointAddress addr = silent->address();
  silent->close();  // nothing answers there any more
  auto t0 = std::chrono::steady_clock::now();
  auto conn = a->dial(addr);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message.find("timed out"), std::string::npos) << conn.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

// A UDP socket bound to a free port of 127.0.0.1, in `fd`; its address.
identity::SocketAddress bind_udp_loopback(int& fd) {
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return identity::SocketAddress::v4({127, 0, 0, 1}, ntohs(a.sin_port));
}

// A UDP socket on 127.0.0.1 that nothing reads: a dial to it never hears back.
struct SilentPort {
  SilentPort() {
    addr = bind_udp_loopback(fd);
  }
  ~SilentPort() { ::close(fd); }
  int fd = -1;
  identity::SocketAddress addr;
};

identity::EndpointAddress address_of(const identity::PublicKey& id, std::vector<identity::SocketAddress> ips) {
  identity::EndpointAddress out;
  out.id = id;
  for (auto& ip : ips) out.addrs.insert(ip);
  return out;
}

std::string texts(const std::vector<identity::SocketAddress>& ips) {
  std::string out;
  for (auto& ip : ips) out += identity::socket_address_text(ip) + " ";
  return out;
}

TEST(Endpoint, DialByIdRacesTheRememberedAddressesAndForgetsTheDeadOnes) {
  auto a = bound(11), b = bound(12);
  std::thread server = echo_server(b);
  const identity::SocketAddress live = *std::get_if<identity::SocketAddress>(&*b->address().addrs.begin());
  SilentPort dead[3];
  // The live address is the oldest: the dead ones come first in the book.
  a->remember(address_of(b->id(), {live}));
  for (auto& d : dead) a->remember(address_of(b->id(), {d.addr}));
  EXPECT_EQ(texts(a->remembered(b->id())), texts({dead[2].addr, dead[1].addr, dead[0].addr, live}));

  auto conn = a->dial(address_of(b->id(), {}));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(conn.value()->remote_id_text(), b->id_text());
  EXPECT_EQ(texts(a->remembered(b->id())), texts({live}));
  auto s = conn.value()->open_stream();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.value()->write("hi", true).ok());
  EXPECT_EQ(s.value()->read_to_end(kMessageCap).value(), "echo:hi");
  b->close();
  server.join();
}

// A peer that restarted on another port leaves its ticket stale; the
// address it was last seen at still wins the race.
TEST(Endpoint, DialOfAStaleTicketRacesTheRememberedAddresses) {
  auto a = bound(15), b = bound(16);
  std::thread server = echo_server(b);
  const identity::SocketAddress live = *std::get_if<identity::SocketAddress>(&*b->address().addrs.begin());
  SilentPort stale;
  a->remember(address_of(b->id(), {live}));

  auto conn = a->dial(address_of(b->id(), {stale.addr}));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(conn.value()->remote_id_text(), b->id_text());
  EXPECT_EQ(texts(a->remembered(b->id())), texts({live}));
  b->close();
  server.join();
}

TEST(Endpoint, RememberedAddressesAreFewNewestFirstAndFailedOnesAreForgotten) {
  EndpointLimits limits;
  limits.handshake_timeout_ms = 800;
  auto a = bound(13, limits);
  const identity::PublicKey peer = bound(14)->id();
  SilentPort ports[6];
  for (auto& p : ports) a->remember(address_of(peer, {p.addr}));
  EXPECT_EQ(texts(a->remembered(peer)), texts({ports[5].addr, ports[4].addr, ports[3].addr, ports[2].addr}));
  // A ticket's addresses (an ordered set): its first becomes the newest.
  const identity::EndpointAddress ticket = address_of(peer, {ports[0].addr, ports[1].addr});
  const identity::SocketAddress first = *std::get_if<identity::SocketAddress>(&*ticket.addrs.begin());
  const identity::SocketAddress second = *std::get_if<identity::SocketAddress>(&*std::next(ticket.addrs.begin()));
  a->remember(ticket);
  EXPECT_EQ(texts(a->remembered(peer)), texts({first, second, ports[5].addr, ports[4].addr}));

  auto conn = a->dial(address_of(peer, {}));
  ASSERT_FALSE(conn.ok());
  // Each address tried says how it failed.
  for (const identity::SocketAddress& ip : {first, second, ports[5].addr, ports[4].addr})
    EXPECT_NE(conn.error().message.find(identity::socket_address_text(ip) + ": the handshake timed out"),
              std::string::npos)
        << conn.error().message;
  EXPECT_TRUE(a->remembered(peer).empty());
  EXPECT_EQ(a->dial(address_of(peer, {})).error().message, "no address is known for " + identity::to_hex(peer));
}

TEST(Endpoint, BindsTheRememberedPortWhenItIsFree) {
  uint16_t last = 0;
  {
    auto first = Endpoint::bind(seed_of(15), "127.0.0.1");
    ASSERT_TRUE(first.ok());
    last = first.value()->port();
  }
  auto again = Endpoint::bind(seed_of(15), "127.0.0.1", {}, last);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value()->port(), last);
  EXPECT_EQ(identity::socket_address_text(*std::get_if<identity::SocketAddress>(&*again.value()->address().addrs.begin())),
            "127.0.0.1:" + std::to_string(last));
  // Taken: a port the system chooses.
  auto other = Endpoint::bind(seed_of(16), "127.0.0.1", {}, last);
  ASSERT_TRUE(other.ok()) << other.error().message;
  EXPECT_NE(other.value()->port(), last);
  EXPECT_NE(other.value()->port(), 0);
  // A port named in the bind address wins over the remembered one.
  const uint16_t named = other.value()->port();
  other.value().reset();
  auto explicit_port = Endpoint::bind(seed_of(16), "127.0.0.1:" + std::to_string(named), {}, last);
  ASSERT_TRUE(explicit_port.ok()) << explicit_port.error().message;
  EXPECT_EQ(explicit_port.value()->port(), named);
}

// Runs fn on a thread and gives up after the limit (a hang is the fault).
template <class Fn>
bool finishes_within(std::chrono::seconds limit, Fn fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([done, fn] {
    fn();
    *done = true;
  }).detach();
  auto end = std::chrono::steady_clock::now() + limit;
  while (!*done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return *done;
}

// `a` dials `b`: the dialler's connection and the one `b` accepted.
std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> dialled(Endpoint& a, Endpoint& b) {
  std::shared_ptr<Connection> served;
  std::thread server([&b, &served] {
    auto in = b.accept();
    ASSERT_TRUE(in && in->ok());
    served = std::move(in->value());
  });
  std::shared_ptr<Connection> conn = std::move(a.dial(b.address()).value());
  server.join();
  EXPECT_TRUE(served);
  return {conn, served};
}

TEST(Endpoint, TransportLimits) {
  EndpointLimits limits;
  limits.idle_timeout_ms = 700;
  limits.keep_alive_ms = 200;
  limits.stream_silence_ms = 900;
  auto a = bound(10, limits), b = bound(11, limits);
  auto [conn, served] = dialled(*a, *b);

  // The peer may hold at most 8 streams open at once; the 9th waits until
  // one ends, then opens.
  std::vector<std::unique_ptr<Stream>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(std::move(conn->open_stream().value()));
    ASSERT_TRUE(open.back()->write("x", false).ok());
  }
  std::vector<std::unique_ptr<Stream>> accepted;
  for (int i = 0; i < 8; ++i) accepted.push_back(std::move(served->accept_stream().value()));
  std::atomic<bool> ninth{false};
  std::thread opener([&] {
    auto s = conn->open_stream();
    ninth = s.ok();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(ninth);  // while a stream is open, keep-alive PINGs hold the connection
  // A stream that receives nothing for the silence limit fails like a read
  // error (each side's own limit, or the other side's reset, whichever
  // comes first).
  auto t0 = std::chrono::steady_clock::now();
  auto silent = accepted[0]->read_to_end(kMessageCap);
  ASSERT_FALSE(silent.ok());
  auto dialler_side = open[0]->read_to_end(kMessageCap);
  ASSERT_FALSE(dialler_side.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  bool named = silent.error().message.find("received nothing") != std::string::npos ||
               dialler_side.error().message.find("received nothing") != std::string::npos;
  EXPECT_TRUE(named) << silent.error().message << " / " << dialler_side.error().message;
  for (auto& s : accepted) s->reset();
  opener.join();
  EXPECT_TRUE(ninth);
  open.clear();
  accepted.clear();
  // With no stream open nothing keeps the connection: it ends idle.
  std::string end;
  ASSERT_TRUE(finishes_within(std::chrono::seconds(20), [conn, &end] { end = conn->wait_closed(); }));
  EXPECT_NE(end.find("idle"), std::string::npos) << end;
}

// Streams are accepted in the order the peer opened them, also when the
// bytes of a later one come first (a packet lost or held back on the way).
TEST(Endpoint, StreamsAreAcceptedInTheOrderTheyWereOpened) {
  auto a = bound(17), b = bound(18);
  auto [conn, served] = dialled(*a, *b);

  std::vector<std::unique_ptr<Stream>> open;
  for (int i = 0; i < 3; ++i) open.push_back(std::move(conn->open_stream().value()));
  ASSERT_TRUE(open[2]->write("three", true).ok());
  auto first = served->accept_stream();
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(open[0]->write("one", true).ok());
  ASSERT_TRUE(open[1]->write("two", true).ok());
  std::vector<std::unique_ptr<Stream>> accepted;
  accepted.push_back(std::move(first.value()));
  for (int i = 0; i < 2; ++i) accepted.push_back(std::move(served->accept_stream().value()));
  std::vector<std::string> got;
  for (auto& s : accepted) {
    auto text = s->read_to_end(kMessageCap);
    ASSERT_TRUE(text.ok()) << text.error().message;
    got.push_back(text.value());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(Endpoint, IncomingConnectionsAreCapped) {
  EndpointLimits limits;
  limits.max_incoming = 1;
  limits.handshake_timeout_ms = 800;
  auto server = bound(12, limits);
  auto a = bound(13, limits), b = bound(14, limits);
  auto first = a->dial(server->address());
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto in = server->accept();
  ASSERT_TRUE(in && in->ok());
  in->value()->vouch();  // the one place is held by a known device
  auto second = b->dial(server->address());  // its Initials are dropped
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message.find("timed out"), std::string::npos) << second.error().message;
}

// Forwards what dialling endpoints send to `to` and drops every answer: each
// dial through it leaves the acceptor a handshake that never finishes, from
// 127.0.0.1 like every other test peer.
struct OneWayRelay {
  explicit OneWayRelay(const identity::SocketAddress& to) {
    addr = bind_udp_loopback(fd);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dest.sin_port = htons(to.port);
    pump = std::thread([this, dest] {
      char buf[2048];
      while (!stop) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0 || from.sin_port == dest.sin_port) continue;  // the acceptor's answers are dropped
        (void)::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
      }
    });
  }
  ~OneWayRelay() {
    stop = true;
    pump.join();
    ::close(fd);
  }
  int fd = -1;
  identity::SocketAddress addr;
  std::atomic<bool> stop{false};
  std::thread pump;
};

// Unidentified connections, whether handshakes that never finish or open
// connections nobody vouched for, cannot keep a known device out: each
// takes the place of the oldest unidentified one, and the known device's
// connection is vouched for once it is accepted.
TEST(Endpoint, UnidentifiedConnectionsCannotStarveAKnownDevice) {
  EndpointLimits limits;
  limits.max_incoming = 24;
  limits.max_unidentified = 8;
  limits.max_unidentified_per_address = 4;
  EndpointLimits quick;
  quick.handshake_timeout_ms = 1000;
  const std::string known = identity::to_hex(identity::SigningKey(seed_of(23)).public_key());

  struct Flood {
    const char* what;
    // Starts the flood against `server`; `stop` ends it, `started` counts
    // its connections (made or tried).
    std::function<std::thread(std::shared_ptr<Endpoint> server, std::atomic<bool>& stop, std::atomic<int>& started)>
        start;
  };
  std::vector<std::shared_ptr<Connection>> held_by_flood;
  std::mutex held_mu;
  const Flood floods[] = {
      {"handshakes that never finish",
       [&](std::shared_ptr<Endpoint> server, std::atomic<bool>& stop, std::atomic<int>& started) {
         return std::thread([&, server] {
           auto relay = std::make_shared<OneWayRelay>(*std::get_if<identity::SocketAddress>(
               &*server->address().addrs.begin()));
           auto flooder = bound(21, quick);
           identity::EndpointAddress via = address_of(server->id(), {relay->addr});
           std::vector<std::thread> dialers;
           for (int i = 0; i < 12; ++i) {
             dialers.emplace_back([&, flooder, via] {
               while (!stop) {
                 ++started;
                 (void)flooder->dial(via);
               }
             });
           }
           for (auto& t : dialers) t.join();
         });
       }},
      {"connections held open",
       [&](std::shared_ptr<Endpoint> server, std::atomic<bool>& stop, std::atomic<int>& started) {
         return std::thread([&, server] {
           auto holder = bound(22, quick);
           while (!stop && started < 40) {
             ++started;
             auto c = holder->dial(server->address());
             if (c.ok()) {
               std::lock_guard<std::mutex> hold(held_mu);
               held_by_flood.push_back(std::move(c.value()));
             }
           }
           while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
         });
       }},
  };
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.what);
    auto server = bound(20, limits);
    // The layer above: every connection is kept; the known device's is
    // vouched for.
    std::vector<std::shared_ptr<Connection>> kept;
    std::thread accepting([&] {
      while (auto in = server->accept()) {
        if (!in->ok()) continue;
        std::shared_ptr<Connection> conn = std::move(in->value());
        if (conn->remote_id_text() == known) conn->vouch();
        kept.push_back(conn);
      }
    });
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::thread flooding = flood.start(server, stop, started);
    // More than every place on the acceptor.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (started < 40 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(started, 40);

    auto device = bound(23);
    int reached = 0;
    std::string errors;
    for (int i = 0; i < 5; ++i) {
      auto c = device->dial(server->address());
      if (c.ok()) {
        ++reached;
        c.value()->close(0, "done");
      } else {
        errors += c.error().message + "; ";
      }
    }
    EXPECT_EQ(reached, 5) << errors;
    stop = true;
    flooding.join();
    {
      std::lock_guard<std::mutex> hold(held_mu);
      if (!held_by_flood.empty()) {
        // The oldest unidentified connection gave its place up first.
        std::string end;
        std::shared_ptr<Connection> first = held_by_flood.front();
        ASSERT_TRUE(finishes_within(std::chrono::seconds(10), [first, &end] { end = first->wait_closed(); }));
        EXPECT_NE(end.find("too many unidentified connections"), std::string::npos) << end;
        held_by_flood.clear();
      }
    }
    server->close();
    accepting.join();
  }
}

TEST(Ticket, RoundTripAndStrictDecoding) {
  identity::EndpointAddress addr;
  addr.id = identity::SigningKey(seed_of(9)).public_key();
  EXPECT_EQ(decode_ticket(encode_ticket(addr)).value(), addr);
  addr.addrs.insert(identity::parse_socket_address("127.0.0.1:4433").value());
  std::string t = encode_ticket(addr);
  EXPECT_EQ(decode_ticket(t).value(), addr);
  EXPECT_FALSE(decode_ticket(t + "=").ok());
  EXPECT_FALSE(decode_ticket(t + "\n").ok());
  auto not_addr = decode_ticket("e30");  // "{}"
  ASSERT_FALSE(not_addr.ok());
  Json info = build_endpoint_info(addr);
  EXPECT_EQ(to_json_text(info), R"({"endpoint_id":")" + identity::to_hex(addr.id) +
                                    R"(","ip_addrs":["127.0.0.1:4433"],"relay_urls":[],"ticket":")" + t + "\"}");
}

}  // namespace
}  // namespace vmr::p2p
