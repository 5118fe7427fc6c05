#include "vmr/identity/endpoint_addr.h"

#include <gtest/gtest.h>

#include "vmr/common/encoding.h"
#include "vmr/common/text.h"

namespace vmr::identity {
namespace {

// RFC 8032 test 1's public key.
const std::string kId = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

PublicKey id_key() {
  PublicKey k;
  auto bytes = *hex_decode(kId);
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

std::string written(const EndpointAddress& a) {
  std::string out;
  serialize_endpoint_addr(a, out);
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(EndpointAddr, WritesInSetOrderAndReadsBack) {
  EndpointAddress empty{id_key(), {}};
  EXPECT_EQ(written(empty),
            "{\"id\":\"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a\",\"addrs\":[]}");

  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  EndpointAddress a{id_key(), {}};
  // Inserted out of order; the set orders kinds, then values.
  a.addrs.insert(CustomAddress{7, std::string("\x00\xff", 2)});
  a.addrs.insert(CustomAddress{2, ""});
  a.addrs.insert(SocketAddress::v6(v6, 7, 0, 3));
  a.addrs.insert(SocketAddress::v6(v6, 7, 0, 0));
  a.addrs.insert(SocketAddress::v4({192, 0, 2, 1}, 4433));
  a.addrs.insert(SocketAddress::v4({192, 0, 2, 1}, 80));
  a.addrs.insert(SocketAddress::v4({10, 0, 0, 1}, 9000));
  a.addrs.insert(*RelayUrl::parse("https://b.example"));
  a.addrs.insert(*RelayUrl::parse("https://a.example"));
  const std::string text = written(a);
  EXPECT_EQ(text, "{\"id\":\"" + kId +
                      "\",\"addrs\":[{\"Relay\":\"https://a.example/\"},{\"Relay\":\"https://b.example/\"},"
                      "{\"Ip\":\"10.0.0.1:9000\"},{\"Ip\":\"192.0.2.1:80\"},{\"Ip\":\"192.0.2.1:4433\"},"
                      "{\"Ip\":\"[2001:db8::1]:7\"},{\"Ip\":\"[2001:db8::1%3]:7\"},"
                      "{\"Custom\":{\"id\":2,\"data\":[]}},{\"Custom\":{\"id\":7,\"data\":[0,255]}}]}");
  for (const auto* addr : {&empty, &a}) {
    auto back = deserialize_endpoint_addr(written(*addr));
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, *addr);
  }
}

TEST(EndpointAddr, Reading) {
  const std::string b32 = base32_encode_unpadded(std::string_view(reinterpret_cast<const char*>(id_key().data()), 32));
  ASSERT_EQ(b32.size(), 52u);
  const std::string head = "{\"id\":\"" + kId + "\",\"addrs\":";  // 81 bytes
  const std::string ip = "{\"Ip\":\"192.0.2.1:4433\"}";
  const std::string relay = "{\"Relay\":\"https://relay.example/\"}";
  struct Case {
    std::string text;
    std::string want;  // the text written back, or the error message
    bool ok;
  };
  const std::string none = head + "[]}";
  const Case cases[] = {
      {"{\"addrs\":[],\"id\":\"" + kId + "\"}", none, true},
      {"{\"v\":1," + none.substr(1), none, true},
      {"[\"" + kId + "\",[]]", none, true},
      {" " + none + " \n", none, true},
      {"{\"id\":\"" + ascii_lower(b32) + "\",\"addrs\":[]}", none, true},
      {"{\"id\":\"" + b32 + "\",\"addrs\":[]}", none, true},
      {head + "[" + ip + "," + relay + "]}", head + "[" + relay + "," + ip + "]}", true},
      {head + "[" + ip + "," + ip + "]}", head + "[" + ip + "]}", true},
      {head + "[{\"Ip\":\"[2001:DB8:0::1%3]:7\"}]}", head + "[{\"Ip\":\"[2001:db8::1%3]:7\"}]}", true},
      {head + "[{\"Custom\":[5,\"ab\"]},{\"Custom\":{\"data\":[97,98],\"id\":5}}]}",
       head + "[{\"Custom\":{\"id\":5,\"data\":[97,98]}}]}", true},

      {"", "EOF while parsing a value at line 1 column 0", false},
      {none + " x", "trailing characters at line 1 column 86", false},
      {"\"x\"", "invalid type: string \"x\", expected struct EndpointAddress at line 1 column 3", false},
      {"{\"id\":\"" + upper(kId) + "\",\"addrs\":[]}",
       "endpoint id is not lowercase hex: invalid symbol at 0 at line 1 column 72", false},
      {"{\"id\":\"02" + std::string(62, '0') + "\",\"addrs\":[]}",
       "not a valid endpoint id: the bytes are no point of the curve at line 1 column 72", false},
      {"{\"id\":\"" + b32.substr(0, 50) + "\",\"addrs\":[]}",
       "endpoint id is 31 bytes, expected 32 at line 1 column 58", false},
      {"{\"id\":\"" + kId + "\"}", "missing field `addrs` at line 1 column 73", false},
      {"{}", "missing field `id` at line 1 column 2", false},
      {"{\"id\":\"" + kId + "\",\n\"id\":\"" + kId + "\"}", "duplicate field `id` at line 2 column 4", false},
      {"[\"" + kId + "\"]", "invalid length 1, expected struct EndpointAddress with 2 elements at line 1 column 68",
       false},
      {"[\"" + kId + "\",[],1]", "trailing characters at line 1 column 72", false},
      {head + "{}}", "invalid type: map, expected a sequence at line 1 column 81", false},
      {head + "[{\"Tcp\":\"192.0.2.1:4433\"}]}",
       "unknown variant `Tcp`, expected one of `Relay`, `Ip`, `Custom` at line 1 column 88", false},
      {head + "[\"Ip\"]}", "invalid type: unit variant, expected newtype variant at line 1 column 86", false},
      {head + "[{\"Ip\":\"192.0.2.1:4433\",\"Relay\":\"https://relay.example/\"}]}",
       "expected value at line 1 column 104", false},
      {head + "[{\"Relay\":\"relay.example\"}]}",
       "relative URL without a base: \"relay.example\" at line 1 column 106", false},
      {head + "[{\"Ip\":\"192.0.2.1\"}]}", "invalid socket address syntax: \"192.0.2.1\" at line 1 column 99", false},
      {head + "[{\"Custom\":{\"id\":-1,\"data\":[]}}]}", "invalid value: integer `-1`, expected u64 at line 1 column 100",
       false},
      {head + "[{\"Custom\":[1,[256]]}]}", "invalid value: integer `256`, expected u8 at line 1 column 99", false},
      {head + "[{\"Custom\":[1]}]}",
       "invalid length 1, expected struct CustomAddress with 2 elements at line 1 column 95", false},
      // Skipped values count against the nesting limit too (the object is
      // open already, so 127 more arrays are one too many).
      {"{\"v\":" + std::string(127, '[') + std::string(127, ']') + "," + none.substr(1),
       "recursion limit exceeded at line 1 column 132", false},
  };
  for (const auto& c : cases) {
    auto r = deserialize_endpoint_addr(c.text);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
      EXPECT_EQ(written(*r), c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.message(), c.want) << c.text;
    }
  }
}

TEST(EndpointAddr, SocketAddressTexts) {
  struct Case {
    std::string text, want;  // want empty: refused
  };
  const Case cases[] = {
      {"192.0.2.1:4433", "192.0.2.1:4433"},
      {"[2001:0DB8:0:0:0:0:0:1%3]:07", "[2001:db8::1%3]:7"},
      {"[2001:db8::1%0]:7", "[2001:db8::1]:7"},
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},        // the longest zero run
      {"[1:0:0:2:0:0:3:4]:1", "[1::2:0:0:3:4]:1"},      // the first of equal runs
      {"[1:0:2:3:4:5:6:7]:1", "[1:0:2:3:4:5:6:7]:1"},   // one zero group stays
      {"[0:0:0:0:0:0:0:0]:0", "[::]:0"},
      {"[::ffff:c000:201]:1", "[::ffff:192.0.2.1]:1"},  // IPv4-mapped
      {"192.0.2.1", ""},
      {"01.2.3.4:1", ""},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:", ""},
      {"[::1]", ""},
      {"::1:80", ""},
      {"[::1%]:1", ""},
      {"[::1%3x]:1", ""},
      {std::string("1.2.3.4\0:1", 10), ""},
  };
  for (const auto& c : cases) {
    auto a = parse_socket_address(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(a.ok()) << c.text;
      EXPECT_EQ(a.message(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(a.ok()) << c.text;
      EXPECT_EQ(socket_address_text(*a), c.want);
    }
  }
}

TEST(EndpointAddr, RelayUrls) {
  struct Case {
    std::string text, want;  // the normalised text, or the error
    bool ok;
  };
  const Case cases[] = {
      {"https://Relay.Example.COM", "https://relay.example.com/", true},
      {" HTTPS://relay.example:443/a/../b/./c/%2E%2e/d?q=a b'#f g\n", "https://relay.example/b/d?q=a%20b%27#f%20g",
       true},
      {"http://relay.example:0080/x/", "http://relay.example/x/", true},
      {"wss://relay.example:80", "wss://relay.example:80/", true},
      {"https:\\\\relay.example\\a", "https://relay.example/a", true},
      {"https://%52elay.example/", "https://relay.example/", true},
      {"https://user:p@ss@relay.example/p\xC3\xA9", "https://user:p%40ss@relay.example/p%C3%A9", true},
      {"https://@relay.example/", "https://relay.example/", true},
      {"https://[2001:DB8:0:0:0:0:0:1]:8443", "https://[2001:db8::1]:8443/", true},
      {"https://[::ffff:192.0.2.1]/", "https://[::ffff:c000:201]/", true},
      {"http://0x7f.1/", "http://127.0.0.1/", true},
      {"http://192.0.2.1./", "http://192.0.2.1/", true},
      {"quic://Relay.Example:7", "quic://Relay.Example:7", true},

      {"relay.example", "relative URL without a base", false},
      {"//relay.example/", "relative URL without a base", false},
      {"", "relative URL without a base", false},
      {"1https://relay.example", "relative URL without a base", false},
      {"https://", "empty host", false},
      {"https://user@:443/", "empty host", false},
      {"https://relay.example:99999/", "invalid port number", false},
      {"https://relay.example:44x/", "invalid port number", false},
      {"https://relay example/", "invalid domain character", false},
      {"https://relay%25.example/", "invalid domain character", false},
      {"http://1.2.3.256/", "invalid IPv4 address", false},
      {"http://1.2.3.4.5/", "invalid IPv4 address", false},
      {"https://[::1/", "invalid IPv6 address", false},
      {"https://r\xC3\xA9lay.example/", "hosts outside ASCII are not supported", false},
      {"mailto:relay@example", "URL without a host", false},
      {"file:///relay", "file URLs are not supported", false},
  };
  for (const auto& c : cases) {
    auto url = RelayUrl::parse(c.text);
    if (!c.ok) {
      ASSERT_FALSE(url.ok()) << c.text;
      EXPECT_EQ(url.message(), c.want) << c.text;
      continue;
    }
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.message();
    EXPECT_EQ(url->text(), c.want) << c.text;
    // A written URL reads back unchanged.
    auto again = RelayUrl::parse(url->text());
    ASSERT_TRUE(again.ok()) << url->text();
    EXPECT_EQ(again->text(), url->text());
  }
}

}  // namespace
}  // namespace vmr::identity
