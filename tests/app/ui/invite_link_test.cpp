// Invitation links: the parse, its errors and texts, the server checks, and the room page address.
#include <gtest/gtest.h>

#include "app/ui/invite_link.hpp"

namespace tavimo::app {
namespace {

// `server` is the normalised form the parser must return, not the text in the link. An unset
// `token` stands for both a token that is absent and one that is empty.
struct GoodLink {
  const char* link;
  const char* server;
  const char* room;
  std::optional<std::string> token;
};

TEST(InviteLinkParse, AcceptedLinks) {
  // The last value of a repeated parameter wins, even an empty one: "token=a&token=" gives no
  // token. Values are decoded before they are trimmed, so "+h+" becomes " h " and then "h". A
  // server without a scheme gets wss, http and https become ws and wss, closing slashes go, and
  // unknown parameters are ignored.
  const GoodLink cases[] = {
      {"tavimo://join?server=sala.example:9000&room=sala_1", "wss://sala.example:9000", "sala_1", std::nullopt},
      {"  tavimo://join?server=http%3A%2F%2F127.0.0.1%3A8080%2F&room=r \n", "ws://127.0.0.1:8080", "r", std::nullopt},
      {"tavimo://join?server=https://h.example//&room=r&token=abc", "wss://h.example", "r", "abc"},
      {"tavimo://join?server=h&room=r&token=a&token=", "wss://h", "r", std::nullopt},
      {"tavimo://join?server=h&room=r&token=&token=b", "wss://h", "r", "b"},
      {"tavimo://join?room=old&server=+h+&room=new&x=1", "wss://h", "new", std::nullopt},
      {"TAVIMO://join?server=h&room=r", "wss://h", "r", std::nullopt},
      {"tavimo://join?server=ws://127.0.0.1:8080&room=r", "ws://127.0.0.1:8080", "r", std::nullopt},
      {"tavimo://join?server=ws://[::1]:9&room=r", "ws://[::1]:9", "r", std::nullopt},
      {"tavimo://join?server=ws://localhost&room=r", "ws://localhost", "r", std::nullopt},
      {"tavimo://join?server=wss://[2001:db8::1]:443&room=r", "wss://[2001:db8::1]:443", "r", std::nullopt},
      {"tavimo://join?server=10.0.0.2:65535&room=r", "wss://10.0.0.2:65535", "r", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto link = parse_invite_link(c.link);
    // A failed ASSERT leaves the whole test, so later rows are not checked. It also guards the
    // accesses to `link` below.
    ASSERT_TRUE(link.has_value()) << link_error_text(link.error());
    EXPECT_EQ(link->server, c.server);
    EXPECT_EQ(link->room.str(), c.room);
    EXPECT_EQ(link->token, c.token);
  }
}

struct BadLink {
  const char* link;
  const char* text;
};

TEST(InviteLinkParse, RefusedLinksAndTheirTexts) {
  const BadLink cases[] = {
      {"https://join?server=h&room=r", "esquema não é tavimo://"},
      {"tavimo://open?server=h&room=r", "ação desconhecida: open (esperado join)"},
      {"tavimo:join?server=h&room=r", "ação desconhecida:  (esperado join)"},
      {"tavimo://join?room=r", "link sem servidor"},
      {"tavimo://join", "link sem servidor"},
      {"tavimo://join?server=%20&room=r", "link sem servidor"},
      {"tavimo://join?server=h", "sala inválida: room_id must be 1..=64 chars of [A-Za-z0-9_-]"},
      {"tavimo://join?server=h&room=a.b", "sala inválida: room_id must be 1..=64 chars of [A-Za-z0-9_-]"},
      {"tavimo://join?server=ftp://h&room=r", "link inválido: esquema do servidor: ftp"},
      {"tavimo://join?server=wss://h/sala&room=r", "link inválido: servidor: wss://h/sala"},
      {"tavimo://join?server=wss://h%20x&room=r", "link inválido: servidor: wss://h x"},
      // Only host[:port] may name the server; plain websockets only on this computer.
      {"tavimo://join?server=wss://h:443?x&room=r", "link inválido: servidor: wss://h:443?x"},
      {"tavimo://join?server=u%40h&room=r", "link inválido: servidor: u@h"},
      {"tavimo://join?server=h:0&room=r", "link inválido: servidor: h:0"},
      {"tavimo://join?server=h:70000&room=r", "link inválido: servidor: h:70000"},
      {"tavimo://join?server=h%23f&room=r", "link inválido: servidor: h#f"},
      {"tavimo://join?server=999.1.1.1&room=r", "link inválido: servidor: 999.1.1.1"},
      {"tavimo://join?server=[::1&room=r", "link inválido: servidor: [::1"},
      {"tavimo://join?server=ws://example.org&room=r", "link inválido: servidor sem TLS fora deste computador: ws://example.org"},
      {"tavimo://join?server=http://128.0.0.1&room=r", "link inválido: servidor sem TLS fora deste computador: http://128.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto link = parse_invite_link(c.link);
    ASSERT_FALSE(link.has_value());
    // Texts are compared whole, so rewording an error means changing its row here too.
    EXPECT_EQ(link_error_text(link.error()), c.text);
  }
}

TEST(InviteLinkParse, UnparsableTextIsInvalidWithTheParserError) {
  // The space sits where a host name belongs, so the address itself fails to parse before any
  // parameter is read.
  auto link = parse_invite_link("tavimo://jo in?server=h&room=r");
  ASSERT_FALSE(link.has_value());
  ASSERT_TRUE(std::holds_alternative<link_error::Invalid>(link.error()));
  // The rest of the text comes from the parser, so the test fixes just the prefix.
  EXPECT_TRUE(link_error_text(link.error()).starts_with("link inválido: "));
}

TEST(InviteLinkParse, ServerNormalisationForComparison) {
  // Trimming, lower case, the default scheme and the dropped slash bring these three spellings to
  // one string, so servers can be compared as plain text.
  EXPECT_EQ(normalized_server(" wss://Sala.Example:9000/ "), "wss://sala.example:9000");
  EXPECT_EQ(normalized_server("sala.example:9000"), "wss://sala.example:9000");
  EXPECT_EQ(normalized_server("https://sala.example:9000"), "wss://sala.example:9000");
  EXPECT_TRUE(is_loopback_server("ws://127.3.0.1:9"));
  EXPECT_FALSE(is_loopback_server("ws://128.0.0.1"));
}

TEST(InviteLinkRoomPage, SchemeMapping) {
  // The web page uses the scheme matching the socket's: wss gives https and ws gives http. A
  // closing slash in the server is not doubled before the query.
  EXPECT_EQ(room_page_url("wss://sala.example:9000/", "sala_1"), "https://sala.example:9000/?room=sala_1");
  EXPECT_EQ(room_page_url("ws://127.0.0.1:8080", "r"), "http://127.0.0.1:8080/?room=r");
  EXPECT_EQ(room_page_url("sala.example", "r"), "https://sala.example/?room=r");
}

}  // namespace
}  // namespace tavimo::app
