// qxdevice: a device on the LAN, for developing scripts without hardware.
// It hears hellos on a UDP port and answers each with a reply datagram sent to
// the address and port that the hello names, printing what it heard.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "discovery/datagrams.h"

namespace {

using Udp = boost::asio::ip::udp;

// Members left unset by the command line keep these defaults; only m_id has no usable one, so
// ParseOptions insists on it.
struct SOptions {
  unsigned m_listen = 9999;
  std::string m_id;
  std::string m_name = "qxdevice";
  std::string m_version = "1.0";
  // Only announced in replies, no socket here is bound to it. The parser takes values up to
  // 4294967295, the full range of the 32-bit field it is later cast to.
  unsigned long m_port = 80;
  std::string m_ip;      // empty: the address the reply leaves from
  long m_count = -1;     // hellos to answer before exiting; -1 for no end
};

const char kUsage[] =
    "usage: qxdevice --id ID [--name NAME] [--version TEXT] [--port N] [--ip TEXT]\n"
    "                [--listen PORT] [--count N]\n"
    "  --id       the deviceid of every reply (required)\n"
    "  --name     devname (default qxdevice)\n"
    "  --version  qxversion (default 1.0)\n"
    "  --port     the port the device announces (default 80)\n"
    "  --ip       the ip the device states (default: the address its reply leaves from)\n"
    "  --listen   UDP port to hear hellos on, all addresses (default 9999)\n"
    "  --count    exit after answering N hellos (default: run until stopped)\n";

// Accepts plain decimal digits only. The first-character test rejects an empty string, leading
// blanks and signs, which strtoul would let through ("-1" would wrap to a huge value). errno is
// cleared first so that a nonzero value afterwards means overflow. value is written even when the
// result is false.
bool ParseNumber(const char* text, unsigned long max, unsigned long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(text, &end, 10);
  return *text >= '0' && *text <= '9' && *end == '\0' && errno == 0 && value <= max;
}

// Takes strict flag/value pairs, so a flag at the end without a value fails. A repeated flag
// overwrites the earlier value. On false, options may be partly filled.
bool ParseOptions(int argc, char** argv, SOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    unsigned long number = 0;
    // A number that fails to parse makes its condition false, matches no later flag and so ends in
    // the same final else as an unknown flag.
    if (flag == "--id") options.m_id = value;
    else if (flag == "--name") options.m_name = value;
    else if (flag == "--version") options.m_version = value;
    else if (flag == "--ip") options.m_ip = value;
    else if (flag == "--port" && ParseNumber(value, 0xFFFFFFFFul, number)) options.m_port = number;
    else if (flag == "--listen" && ParseNumber(value, 65535, number)) options.m_listen = static_cast<unsigned>(number);
    else if (flag == "--count" && ParseNumber(value, 1000000000ul, number)) options.m_count = static_cast<long>(number);
    else return false;
  }
  return !options.m_id.empty();
}

// Printable ASCII as it is, everything else as \xHH, so one datagram is one line.
std::string Printable(const std::string& bytes) {
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive; a negative char would be widened and print
  // more than two hex digits. The backslash is escaped too, so a received newline shows as \x0A
  // while those four literal characters show as \x5Cx0A.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

void Answer(boost::asio::io_context& service, const SOptions& options, const std::string& ip, std::uint32_t port) {
  boost::system::error_code error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(ip, error);
  if (error) {
    std::printf("ignored: %s is not an address\n", Printable(ip).c_str());
    return;
  }
  const Udp::endpoint to(address, static_cast<unsigned short>(port));
  Udp::socket socket(service);
  socket.open(to.protocol(), error);
  // Connecting a UDP socket sends nothing, yet it fixes the local address, which is why
  // local_endpoint can be read below before the reply is built.
  if (!error) socket.connect(to, error);  // picks the address the reply leaves from
  if (error) {
    std::printf("cannot reply to %s:%u: %s\n", ip.c_str(), port, error.message().c_str());
    return;
  }
  const std::string stated = options.m_ip.empty() ? socket.local_endpoint().address().to_string() : options.m_ip;
  SDeviceInfo device;
  device.deviceid = options.m_id;
  device.ip = stated;
  device.devname = options.m_name;
  device.qxversion = options.m_version;
  device.port = static_cast<std::uint32_t>(options.m_port);
  const std::string reply = MakeReplyText(device);
  // The error_code overload keeps a failed send from throwing, so main goes on listening.
  socket.send(boost::asio::buffer(reply), 0, error);
  if (error)
    std::printf("cannot reply to %s:%u: %s\n", ip.c_str(), port, error.message().c_str());
  else
    std::printf("replied %s:%u\n", ip.c_str(), port);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  SOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    boost::asio::io_context service;
    Udp::socket socket(service, Udp::endpoint(Udp::v4(), static_cast<unsigned short>(options.m_listen)));
    // Asks the socket rather than the options, because --listen 0 lets the system choose the port.
    std::printf("listening on port %u\n", socket.local_endpoint().port());
    // Larger than any UDP payload over IPv4, so no datagram is cut short.
    std::string buffer(65536, '\0');
    // A negative count never ends the loop; --count 0 leaves it before anything is received.
    for (long answered = 0; options.m_count < 0 || answered < options.m_count;) {
      Udp::endpoint from;
      const std::size_t size = socket.receive_from(boost::asio::buffer(buffer.data(), buffer.size()), from);
      const std::string bytes = buffer.substr(0, size);
      std::printf("heard %s:%u %s\n", from.address().to_string().c_str(), from.port(), Printable(bytes).c_str());
      const std::optional<SHello> hello = ReadHello(DatagramText(bytes.data(), bytes.size()));
      if (!hello) {
        std::printf("ignored: not a hello\n");
        continue;
      }
      Answer(service, options, hello->ip, hello->port);
      // Datagrams that are not hellos never get here: with --count 2, a hello, junk and another
      // hello end the loop after the third datagram.
      ++answered;
    }
  } catch (const std::exception& error) {
    std::printf("qxdevice: %s\n", error.what());
    return 1;
  }
  return 0;
}
