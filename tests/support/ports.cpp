/*
 * Gets loopback ports from the kernel by binding to port 0 and reading the chosen number back with
 * getsockname, and manages scratch directories whose lifetime follows their object.
 */
#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace kvtq::testing {

std::uint16_t FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    // The port is in network byte order: 8080 (0x1F90) would read as 36895 (0x901F) on a
    // little-endian machine without ntohs.
    return ntohs(addr.sin_port);
}

PortReservation::PortReservation() {
    Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) throw std::runtime_error("socket failed");
    // Must be set before bind, which is when the kernel checks it for address conflicts.
    int on = 1;
    ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(Fd);
        // The destructor does not run when a constructor throws, hence the close just before.
        throw std::runtime_error("bind failed");
    }
    Port = ntohs(addr.sin_port);
}

PortReservation::~PortReservation() {
    if (Fd >= 0) ::close(Fd);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvtq-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so tmpl then holds the real name.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    Path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // With ec, a failed removal is ignored; an exception leaving a destructor would end the
    // program.
    std::filesystem::remove_all(Path, ec);
}

}  // namespace kvtq::testing
