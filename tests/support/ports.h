// Small helpers shared by the fixtures.
#pragma once

#include <cstdint>
#include <string>

namespace kvtq::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). Good enough for starting a server right after.
std::uint16_t FreeLoopbackPort();

// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace kvtq::testing
