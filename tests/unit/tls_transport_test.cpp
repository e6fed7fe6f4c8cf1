// A session's writes through a small in-memory pipe: records are gathered
// from small pieces and taken straight from large ones, and a write the
// pipe could not take is offered again from the same bytes while the
// output grows behind them, as the engine's queue does. Whatever the
// split, the peer reads the bytes in order, whole.
#include "http/tls_transport.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "http/tls_context.h"
#include "tests/unit/tls_self_signed.h"

namespace {

std::shared_ptr<const CTlsContext> TestContext() {
  std::string error;
  auto context = MakeSelfSignedContext({}, "", &error);
  EXPECT_TRUE(context) << error;
  return context;
}

struct SPipe {
  explicit SPipe(const CTlsContext& context, std::size_t buffer) {
    BIO *server = nullptr, *client = nullptr;
    BIO_new_bio_pair(&server, buffer, &client, buffer);
    SSL* ssl = context.NewSession(-1);
    SSL_set_bio(ssl, server, server);
    session = std::make_unique<CTlsSession>(ssl);
    clientCtx = SSL_CTX_new(TLS_client_method());
    peer = SSL_new(clientCtx);
    SSL_set_bio(peer, client, client);
    SSL_set_connect_state(peer);
    // The peer reads on after its own handshake is done: the server's last
    // flight (its tickets) may not fit the pipe.
    char sink[256];
    for (int i = 0; i < 100 && !session->Established(); ++i) {
      if (SSL_do_handshake(peer) == 1) SSL_read(peer, sink, sizeof sink);
      session->Handshake();
    }
  }
  ~SPipe() {
    session.reset();
    SSL_free(peer);
    SSL_CTX_free(clientCtx);
  }
  // What the peer can read now.
  void Drain(std::string* into) {
    char buf[4096];
    int n;
    while ((n = SSL_read(peer, buf, sizeof buf)) > 0) into->append(buf, std::size_t(n));
  }
  std::unique_ptr<CTlsSession> session;
  SSL_CTX* clientCtx;
  SSL* peer;
};

// The engine's output in pieces: each write offers the rest of every piece.
std::vector<iovec> Rest(const std::vector<std::string>& pieces, std::size_t sent) {
  std::vector<iovec> parts;
  for (const std::string& p : pieces) {
    if (sent >= p.size()) {
      sent -= p.size();
      continue;
    }
    parts.push_back({const_cast<char*>(p.data() + sent), p.size() - sent});
    sent = 0;
  }
  return parts;
}

TEST(TlsSession, WritesInOrderThroughAPipeThatFillsWhileTheOutputGrows) {
  const auto context = TestContext();
  ASSERT_TRUE(context);
  for (std::size_t buffer : {70000u, 4096u, 512u}) {
    SPipe pipe(*context, buffer);
    ASSERT_TRUE(pipe.session->Established()) << buffer;
    // A head, a large body held where it lies, small frames, more own bytes.
    std::vector<std::string> pieces = {std::string(37, 'h'), std::string(50000, 'b'), std::string(9, 'f'),
                                       std::string(300, 'o')};
    std::string expected;
    for (const std::string& p : pieces) expected += p;
    std::string got;
    std::size_t sent = 0;
    int waits = 0;
    for (int round = 0; sent < expected.size() && round < 10000; ++round) {
      const std::vector<iovec> parts = Rest(pieces, sent);
      const ssize_t n = pipe.session->Write(parts.data(), int(parts.size()));
      if (n > 0) {
        sent += std::size_t(n);
        continue;
      }
      ASSERT_EQ(errno, EAGAIN);
      ++waits;
      // The output grows behind what waits, as pushes and pipelined answers do.
      if (waits % 3 == 0 && waits <= 30) {
        pieces.back().append(6000, char('a' + waits % 26));
        expected.append(6000, char('a' + waits % 26));
      }
      pipe.Drain(&got);
    }
    pipe.Drain(&got);
    EXPECT_EQ(sent, expected.size()) << buffer;
    EXPECT_EQ(got, expected) << buffer;
    if (buffer < 4096) {
      EXPECT_GT(waits, 0) << "the pipe never filled";
    }
  }
}

}  // namespace
