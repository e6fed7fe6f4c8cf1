// The body of a listener thread: receive replies, store valid ones.
#include <cerrno>
#include <mutex>
#include <vector>

#include "discovery/datagrams.h"
#include "discovery/device_finder.h"

void CQXDeviceFinder::ListenForReplies(CQXDeviceFinder& finder, CListenerSocket& listener) {
  // Nothing may leave a thread body.
  try {
    // One byte more than a receive can fill, for the NUL after the bytes.
    std::vector<char> buffer(kReceiveBufferSize + 1);
    Udp::endpoint sender;
    std::string localIp;  // the socket's bound address never changes: asked for once
    // Once Close() has run a receive returns at once, so this test ends the thread promptly.
    while (!listener.IsClosed() && listener.m_socket.is_open()) {
      boost::system::error_code error;
      std::size_t size = listener.m_socket.receive_from(boost::asio::buffer(buffer.data(), kReceiveBufferSize),
                                                        sender, 0, error);
      if (error) {
        if (error != boost::system::error_code(EMSGSIZE, boost::system::system_category())) return;
        size = 0;
      }
      buffer[size] = '\0';
      try {
        StoreReply(finder, listener, buffer.data(), size, sender, localIp);
      } catch (const std::exception&) {
        // An invalid datagram is dropped without a word.
      }
    }
  } catch (...) {
  }
}

void CQXDeviceFinder::StoreReply(CQXDeviceFinder& finder, CListenerSocket& listener, const char* bytes,
                                 std::size_t size, const Udp::endpoint& sender, std::string& localIp) {
  std::optional<DeviceInfo> reply = ReadReply(DatagramText(bytes, size));
  if (!reply) return;
  // A socket closed meanwhile has no local address to report.
  if (listener.IsClosed()) return;
  if (localIp.empty()) localIp = listener.m_socket.local_endpoint().address().to_string();
  reply->local_ip = localIp;
  // Listener sockets are IPv4, and so is every sender they hear.
  reply->remote_ip = sender.address().is_v4() ? FormatHostOrderIPv4(sender.address().to_v4().to_uint())
                                              : sender.address().to_string();
  // Made before the lock is taken and freed after it, with whatever it
  // replaced: under the lock there is only a lookup and a few links.
  CDeviceRegistry::CPending pending(std::move(*reply));
  std::lock_guard<std::mutex> lock(finder.m_mutex);
  finder.m_registry.Store(pending);
}
