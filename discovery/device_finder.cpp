#include "discovery/device_finder.h"

#include "discovery/listener_socket.h"
#include "discovery/random_port.h"

namespace {

boost::system::error_code BindSocket(CQXDeviceFinder::Udp::socket& socket, const CQXDeviceFinder::Udp::endpoint& at) {
  boost::system::error_code error;
  socket.bind(at, error);
  return error;
}

}  // namespace

CQXDeviceFinder::CQXDeviceFinder() : m_bind(BindSocket) {
  SeedRandomPorts();
  ScanLocalIPs();
  try {
    StartListeners();
  } catch (...) {
    // The threads already started refer to this finder: end them before it goes.
    StopListeners();
    throw;
  }
}

CQXDeviceFinder::~CQXDeviceFinder() { StopListeners(); }

void CQXDeviceFinder::StopListeners() {
  m_stopping.store(true);
  m_localPorts.clear();
  m_localEndpoints.clear();
  while (!m_sockets.empty()) m_sockets.pop_back();  // each release shuts its socket down
  m_ioServices.clear();
  // The threads hold plain references to this finder until they end.
  for (const std::shared_ptr<ListenerSocket>& listener : m_listeners) listener->WaitThreadEnded();
}
