/* What one idle server-side TLS session costs in OpenSSL alone, no server
 * around it: the floor under any server's RSS per idle TLS connection.
 *
 * Makes N server sessions configured as qxhost configures its own (P-256,
 * tickets on, stateful cache off, released buffers), completes a TLS 1.3
 * handshake for each with a client over a socket pair (the server's SSL on
 * its descriptor, as a server's is; a BIO pair would add its buffers), frees
 * the clients, and prints the heap bytes in use per live server session
 * (mallinfo2's uordblks, before and after), with nothing else allocated in
 * between.
 *
 * Build and run:  cc -O2 -o /tmp/tls_session_floor bench/http/tls_session_floor.c -lssl -lcrypto
 *                 /tmp/tls_session_floor CERT.pem KEY.pem [N]
 * (../shared/bench/tls-cert.sh DIR makes a P-256 pair.) */
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

static int Pump(SSL *client, SSL *server) {
  for (int round = 0; round < 64; ++round) {
    const int c = SSL_do_handshake(client);
    const int s = SSL_do_handshake(server);
    if (c == 1 && s == 1) return 1;
    if (c <= 0 && SSL_get_error(client, c) != SSL_ERROR_WANT_READ) return 0;
    if (s <= 0 && SSL_get_error(server, s) != SSL_ERROR_WANT_READ) return 0;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s CERT.pem KEY.pem [N]\n", argv[0]);
    return 2;
  }
  const int n = argc > 3 ? atoi(argv[3]) : 1000;
  struct rlimit r = {(rlim_t)n * 2 + 64, (rlim_t)n * 2 + 64};
  setrlimit(RLIMIT_NOFILE, &r);
  SSL_CTX *sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
  if (!sctx || !cctx || SSL_CTX_use_certificate_chain_file(sctx, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(sctx, argv[2], SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(sctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(sctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                             SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(sctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(cctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, NULL);

  SSL **servers = calloc((size_t)n, sizeof *servers);
  /* One warm-up pair, freed, so that lazily made tables are not counted. */
  for (int i = -1; i < n; ++i) {
    SSL *server = SSL_new(sctx), *client = SSL_new(cctx);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
      perror("socketpair");
      return 1;
    }
    SSL_set_fd(server, fds[0]);
    SSL_set_fd(client, fds[1]);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    if (!Pump(client, server)) {
      fprintf(stderr, "handshake %d failed\n", i);
      ERR_print_errors_fp(stderr);
      return 1;
    }
    /* The server's tickets are written after its handshake; the client reads them. */
    char byte;
    SSL_read(client, &byte, 1);
    SSL_free(client);
    close(fds[1]);
    if (i < 0) {
      SSL_free(server);
      close(fds[0]);
      continue;
    }
    servers[i] = server;
  }
  const size_t live = mallinfo2().uordblks;
  for (int i = 0; i < n; ++i) SSL_free(servers[i]);
  const size_t freed = mallinfo2().uordblks;
  printf("openssl=%s sessions=%d heap_in_use_per_idle_server_session=%.0f bytes\n",
         OpenSSL_version(OPENSSL_VERSION), n, (double)(live - freed) / n);
  free(servers);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  return 0;
}
