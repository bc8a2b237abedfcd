// Real-time scheduling for the thread that keeps the sound going.
#pragma once

// Asks for real-time scheduling (round robin at `priority`) of the calling
// thread: directly where the process may (RLIMIT_RTPRIO or the capability),
// else from the desktop's RealtimeKit service. False when neither grants it;
// the thread then runs on as it was. Either way the process's real-time
// threads are first bounded to 200 ms of processor time without a blocking
// call (RLIMIT_RTTIME), so that a runaway one cannot hold a core: the system
// ends the process instead.
bool make_thread_realtime(int priority);

// The RealtimeKit part of it on its own: the service on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS where set), at most its highest priority, with
// RLIMIT_RTTIME lowered to what it allows. Every call to the bus is bounded.
bool realtime_through_rtkit(int priority);
