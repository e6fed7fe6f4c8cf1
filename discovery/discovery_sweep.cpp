// One discovery sweep: a hello per listener socket to one broadcast port.
#include <mutex>

#include "discovery/datagrams.h"
#include "discovery/device_finder.h"

bool CQXDeviceFinder::CanEveryoneHearMe(std::int32_t port) {
  if (m_stopping.load()) return false;
  std::lock_guard<std::mutex> lock(m_mutex);

  if (m_rescanCounter < kRescanThreshold) {
    m_rescanCounter += kRescanStep;
  } else {
    m_rescanCounter = 0;
    try {
      ScanLocalIPs();
      StartListeners();
    } catch (const std::exception&) {
      // Hellos go out for whatever listeners the scan left.
    }
  }

  try {
    for (const CListenerRecord& listener : m_listeners) {
      const std::string ip = listener.At().address().to_string();
      const std::string hello = MakeHelloText(ip, listener.At().port());
      // SayHello fails only when the system refuses a socket, an option or the
      // send; a few quick tries, then the next position, so the lock is not
      // held for long.
      for (int call = 0; call < kHelloCallsPerPosition; ++call)
        if (BroadcastHello(ip, port, hello, true) != HelloOutcome::kFailed) break;
    }
  } catch (const std::exception&) {
    // The remaining positions get no hello.
  }
  return true;
}
