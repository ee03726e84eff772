// kvtq_standin_service: plays the web service on 127.0.0.1 for the demo.
//
//   kvtq_standin_service --port-file F --broker-host H --broker-port P
//       --broker-user U --broker-password W --cid C --cuid D
//       [--token T] [--cuname N]
//
// Listens on a free port, writes it to F (whole, via a rename) and prints it,
// logs each request line, and answers:
//   POST /login                   the sign-in: code "0" and the broker, token
//                                 and station identity given on the command line
//   POST /pc/getverificationcode,
//        /pc/getregister,
//        /pc/register             code "0"
//   anything else                 404
// Runs until SIGTERM or SIGINT.
#include <signal.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/http_server.h"

namespace {

using kvtq::testing::HttpAnswer;
using kvtq::testing::HttpRequest;
using kvtq::testing::ScriptedHttpServer;

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

int Usage(const char* why) {
    std::cerr << "kvtq_standin_service: " << why << "\n"
              << "usage: kvtq_standin_service --port-file F --broker-host H --broker-port P\n"
                 "         --broker-user U --broker-password W --cid C --cuid D\n"
                 "         [--token T] [--cuname N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt = {
        {"--token", "standin-access-token"},
        {"--cuname", "standin"},
    };
    const char* const required[] = {"--port-file",   "--broker-host",     "--broker-port",
                                    "--broker-user", "--broker-password", "--cid",
                                    "--cuid"};
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") return Usage("plays the web service for the demo"), 0;
        if (i + 1 >= argc) return Usage(("no value for " + name).c_str());
        opt[name] = argv[++i];
    }
    for (const char* r : required)
        if (!opt.count(r)) return Usage((std::string("missing ") + r).c_str());

    // Signals go to sigwait below, not to any thread of the server.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const std::string login =
        "{\"code\":\"0\",\"msg\":\"\",\"result\":{"
        "\"access_token\":" +
        JsonString(opt["--token"]) + ",\"msgserverhost\":" + JsonString(opt["--broker-host"]) +
        ",\"msgserverport\":" + JsonString(opt["--broker-port"]) +
        ",\"msgserveruser\":" + JsonString(opt["--broker-user"]) +
        ",\"msgserverpswd\":" + JsonString(opt["--broker-password"]) +
        ",\"info\":{\"id\":\"1\",\"cid\":" + JsonString(opt["--cid"]) +
        ",\"cuname\":" + JsonString(opt["--cuname"]) + ",\"cuid\":" + JsonString(opt["--cuid"]) +
        ",\"ctype\":\"1\"}}}";
    const std::string ok = R"({"code":"0","msg":"ok","result":{}})";

    std::mutex log_lock;
    try {
        ScriptedHttpServer srv;
        srv.SetHandler([&](const HttpRequest& req) {
            {
                std::lock_guard<std::mutex> g(log_lock);
                std::cout << "standin: " << req.request_line << std::endl;
            }
            if (req.method != "POST") return HttpAnswer::Status(405, "Method Not Allowed");
            if (req.path == "/login") return HttpAnswer::Ok(login);
            if (req.path == "/pc/getverificationcode" || req.path == "/pc/getregister" ||
                req.path == "/pc/register")
                return HttpAnswer::Ok(ok);
            return HttpAnswer::Status(404, "Not Found");
        });

        const std::string port_file = opt["--port-file"];
        const std::string tmp = port_file + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << srv.Port() << "\n";
            if (!out) throw std::runtime_error("cannot write " + tmp);
        }
        if (std::rename(tmp.c_str(), port_file.c_str()) != 0)
            throw std::runtime_error("cannot write " + port_file);
        {
            std::lock_guard<std::mutex> g(log_lock);
            std::cout << "standin: listening on " << srv.Url() << std::endl;
        }

        int sig = 0;
        while (sigwait(&stop_signals, &sig) != 0) {
        }
        {
            std::lock_guard<std::mutex> g(log_lock);
            std::cout << "standin: stopping on signal " << sig << std::endl;
        }
        srv.Stop();
    } catch (const std::exception& e) {
        std::cerr << "kvtq_standin_service: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
