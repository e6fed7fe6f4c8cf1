#include "discovery/device_finder.h"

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
  while (!m_listeners.empty()) m_listeners.pop_back();  // each record closes its socket as it goes
  // The threads hold plain references to this finder until they end.
  for (const std::shared_ptr<CListenerSocket>& listener : m_threads) listener->WaitThreadEnded();
}
