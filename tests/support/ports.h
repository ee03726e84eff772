// Small helpers shared by the fixtures.
#pragma once

#include <cstdint>
#include <string>

namespace kvtq::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). Good enough for starting a server right after.
std::uint16_t FreeLoopbackPort();

// A loopback port held for its owner as long as the object lives: bound
// with SO_REUSEADDR but not listening, so the system gives it to no other
// socket (a server of another test, say), while a server that sets
// SO_REUSEADDR too (mosquitto does) may listen on it, stop, and listen again.
class PortReservation {
public:
    PortReservation();
    ~PortReservation();
    PortReservation(const PortReservation&) = delete;
    PortReservation& operator=(const PortReservation&) = delete;
    std::uint16_t port() const { return Port; }

private:
    int Fd = -1;
    std::uint16_t Port = 0;
};

// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return Path; }
    std::string file(const std::string& name) const { return Path + "/" + name; }

private:
    std::string Path;
};

}  // namespace kvtq::testing
