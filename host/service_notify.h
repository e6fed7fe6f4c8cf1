// What the service manager is told, through libsystemd's sd_notify. Without
// NOTIFY_SOCKET in the environment every call does nothing.
#pragma once

void NotifyReady();
// With the monotonic time of the request, which systemd asks of a reload.
void NotifyReloading();
void NotifyStopping();
