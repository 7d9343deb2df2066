// Child processes and temporary directories for tests and benchmarks, and the
// stand-in API service (api-server.mjs) on free loopback ports.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/config.h"

#ifndef ORVANTA_SOURCE_DIR
#error "ORVANTA_SOURCE_DIR must name the source tree"
#endif

namespace orvanta::testing {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvanta-svc.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process in its own process group, killed (group and all) when this
// object goes, and also when the test process dies first.
class Child {
 public:
  struct Options {
    std::vector<std::string> env;  // replaces the environment when not empty
    std::string stdin_text;        // written to the child's stdin, then closed
    std::string stderr_file;       // stderr goes here (else /dev/null)
    bool capture_stdout = true;
  };

  Child(const std::vector<std::string>& argv, const Options& opt) {
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    if (opt.capture_stdout && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : opt.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(in[0], 0);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(opt.capture_stdout ? out[1] : devnull, 1);
      int err = opt.stderr_file.empty() ? devnull : open(opt.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      if (opt.env.empty())
        execvp(args[0], args.data());
      else
        execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    close(in[0]);
    if (!opt.stdin_text.empty()) {
      ssize_t ignored = write(in[1], opt.stdin_text.data(), opt.stdin_text.size());
      (void)ignored;
    }
    close(in[1]);
    if (opt.capture_stdout) {
      close(out[1]);
      out_ = out[0];
    }
  }

  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of the child's stdout, or an exception after `timeout`.
  std::string read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("child gave no line in time");
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("child closed its output");
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  // Ends the child's whole process group: SIGTERM, then SIGKILL after 2 s. The
  // exited leader is reaped last so that its group id stays reserved meanwhile.
  void stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      siginfo_t info{};
      for (int i = 0; i < 100; ++i) {
        info.si_pid = 0;
        if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) break;
        usleep(20000);
      }
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// The stand-in API service: HTTPS over HTTP/2 and HTTP/1.1 with its own test CA.
class ApiService {
 public:
  ApiService()
      : proc_({"node", std::string(ORVANTA_SOURCE_DIR) + "/tests/services/api-server.mjs", dir_.path()},
              Child::Options{{}, {}, dir_ / "server.log", true}) {
    std::string line;
    try {
      line = proc_.read_line(std::chrono::seconds(20));
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("test service did not start: ") + e.what() + "\n" +
                               read_file(dir_ / "server.log"));
    }
    auto ports = nlohmann::json::parse(line);
    h2 = ports.at("h2");
    h1 = ports.at("h1");
    untrusted = ports.at("untrusted");
    silent = ports.at("silent");
    proxy = ports.at("proxy");
    cleartext = ports.at("cleartext");
    first_silent_h2 = ports.at("first-silent").at("h2");
    first_silent_h1 = ports.at("first-silent").at("h1");
    for (const auto& [name, protocols] : ports.at("hostile").items())
      for (const auto& [protocol, port] : protocols.items()) hostile[name][protocol] = port.get<int>();
    ca_pem = read_file(dir_ / "ca.pem");
    other_ca_pem = read_file(dir_ / "other-ca.pem");
  }

  // A configuration that reaches this service on `port` as api.orvanta.app.
  orvanta::Config config(int port) const {
    orvanta::Config c;
    c.service_domain = "orvanta.app";
    c.api_base = "https://api.orvanta.app:" + std::to_string(port);
    c.trusted_roots_pem = ca_pem;
    c.resolve = {"api.orvanta.app:" + std::to_string(port) + ":127.0.0.1"};
    return c;
  }

  std::string proxy_log() const { return read_file(dir_ / "proxy.log"); }
  std::string request_log() const { return read_file(dir_ / "requests.log"); }
  // One line per TLS connection accepted on h2 or h1: "h2 h2", "h1 http/1.1", ...
  std::string connection_log() const { return read_file(dir_ / "connections.log"); }
  // What reached the plain-TCP port that redirects to http: point at.
  std::string cleartext_log() const { return read_file(dir_ / "cleartext.log"); }
  std::string path(const std::string& name) const { return dir_ / name; }

  int h2 = 0, h1 = 0, untrusted = 0, silent = 0, proxy = 0, cleartext = 0;
  // The first connection hangs, the later ones reach h2 / h1.
  int first_silent_h2 = 0, first_silent_h1 = 0;
  // The hostile servers (hostile.mjs): case name -> "h1" / "h2" -> port.
  std::map<std::string, std::map<std::string, int>> hostile;
  std::string ca_pem, other_ca_pem;

 private:
  TempDir dir_;
  Child proc_;
};

}  // namespace orvanta::testing
