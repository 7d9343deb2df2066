// Test helpers for audio: a UDP "speaker" that the engine's configured sink
// sends raw 8 kHz samples to, and a Goertzel detector for a tone in them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::testing {

constexpr int kRate = 8000;

// Share of the signal's energy at `freq` over `n` samples (1 for a pure tone).
inline double tone_share(const int16_t* s, std::size_t n, double freq) {
  if (n == 0) return 0;
  double k = 2 * std::cos(2 * M_PI * freq / kRate), s1 = 0, s2 = 0, energy = 0;
  for (std::size_t i = 0; i < n; i++) {
    double s0 = s[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += double(s[i]) * s[i];
  }
  double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return energy > 0 ? power / (energy * n / 2) : 0;
}

inline double rms(const int16_t* s, std::size_t n) {
  double e = 0;
  for (std::size_t i = 0; i < n; i++) e += double(s[i]) * s[i];
  return n ? std::sqrt(e / n) : 0;
}

class UdpSpeaker {
 public:
  UdpSpeaker() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~UdpSpeaker() { close(fd_); }
  UdpSpeaker(const UdpSpeaker&) = delete;
  UdpSpeaker& operator=(const UdpSpeaker&) = delete;

  // A sink fragment that plays into this speaker.
  std::string fragment() const {
    return "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! udpsink host=127.0.0.1 port=" +
           std::to_string(port_) + " sync=true async=false";
  }
  // Reads what arrived.
  void drain() {
    int16_t buf[8192];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      samples_.insert(samples_.end(), buf, buf + n / 2);
    }
  }
  void clear() { samples_.clear(); }
  std::size_t size() const { return samples_.size(); }
  // Whether the last 100 ms carry `freq` audibly.
  bool hears(double freq) {
    drain();
    const std::size_t n = kRate / 10;
    if (samples_.size() < n) return false;
    const int16_t* s = samples_.data() + samples_.size() - n;
    return rms(s, n) > 300 && tone_share(s, n, freq) > 0.5;
  }
  bool silent() {
    drain();
    const std::size_t n = kRate / 10;
    if (samples_.size() < n) return false;
    return rms(samples_.data() + samples_.size() - n, n) < 100;
  }
  const std::vector<int16_t>& samples() const { return samples_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int16_t> samples_;
};

}  // namespace orvanta::testing
