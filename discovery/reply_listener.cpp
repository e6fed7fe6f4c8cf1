// The body of a listener thread: receive replies, store valid ones.
#include <cerrno>
#include <mutex>
#include <vector>

#include "discovery/datagrams.h"
#include "discovery/device_finder.h"
#include "discovery/listener_socket.h"

void CQXDeviceFinder::ListenForReplies(CQXDeviceFinder& finder, ListenerSocket& listener) {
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

void CQXDeviceFinder::StoreReply(CQXDeviceFinder& finder, ListenerSocket& listener, const char* bytes,
                                 std::size_t size, const Udp::endpoint& sender, std::string& localIp) {
  std::optional<DeviceInfo> reply = ReadReply(ReplyText(bytes, size));
  if (!reply) return;
  // A socket closed meanwhile has no local address to report.
  if (listener.IsClosed()) return;
  if (localIp.empty()) localIp = listener.m_socket.local_endpoint().address().to_string();
  reply->local_ip = localIp;
  // Listener sockets are IPv4, and so is every sender they hear.
  reply->remote_ip = sender.address().is_v4() ? FormatIPv4(sender.address().to_v4().to_uint())
                                              : sender.address().to_string();
  // The entry is made before the lock is taken; under it there is only a
  // lookup and a move.
  std::map<std::string, DeviceInfo> made;
  auto node = made.extract(made.emplace(reply->deviceid, std::move(*reply)).first);
  std::lock_guard<std::mutex> lock(finder.m_mutex);
  auto [entry, added, rest] = finder.m_devices.insert(std::move(node));
  if (!added) entry->second = std::move(rest.mapped());
}
