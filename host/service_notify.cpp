/*
 * Sends each state as one sd_notify message; the 0 keeps NOTIFY_SOCKET set for later ones.
 */
#include "host/service_notify.h"

#include <ctime>

#include <systemd/sd-daemon.h>

void NotifyReady() { sd_notify(0, "READY=1"); }

void NotifyReloading() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s and 1500 ns give 2000001.
  const unsigned long long usec = static_cast<unsigned long long>(ts.tv_sec) * 1000000ull + ts.tv_nsec / 1000;
  sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", usec);
}

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }
