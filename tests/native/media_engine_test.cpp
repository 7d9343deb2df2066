// Two media engines in one process, connected to each other over loopback:
// tone in at one end, frequency detected at the other.
#include <dirent.h>
#include <unistd.h>
#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "../media/tone.h"
#include "media/engine.h"
#include "media/sdp.h"

using namespace orvanta::media;
using orvanta::Result;
using orvanta::testing::UdpSpeaker;

// GLib leaks its first quark block on purpose once a program has more than
// 2048 quarks (readers may still use it without a lock); GStreamer gets there.
// The block is allocated by GLib's library constructor; full stacks (GLib has
// no frame pointers) let the sanitizer build see that. OpenSSL keeps random
// generators and error queues per thread, and GStreamer's DTLS threads end
// without releasing theirs: those are OpenSSL's, not the engine's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n"
         "leak:RAND_get0_primary\n"
         "leak:RAND_get0_public\n"
         "leak:RAND_get0_private\n"
         "leak:ERR_clear_error\n"
         "leak:ERR_put_error\n"
         "leak:ERR_new\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using Clock = std::chrono::steady_clock;

// How long audio may take to arrive before a test calls it missing: a bound
// for a broken path, not a speed goal (bench/media.sh measures that), and
// generous enough for the sanitizer build on a busy machine.
constexpr int kHearWithinMs = 10000;

// Runs the main loop until `done` holds or `ms` pass.
bool pump(const std::function<bool()>& done, int ms = 5000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

Outcome wait(const std::function<void(Done)>& op) {
  std::optional<Outcome> out;
  op([&](Outcome o) { out = std::move(o); });
  pump([&] { return out.has_value(); });
  return out.value_or(Outcome{"timed out", nullptr});
}

std::string tone_source(int freq) {
  return "audiotestsrc is-live=true wave=sine volume=0.3 freq=" + std::to_string(freq);
}

// One end: an engine with a tone as microphone and a UDP speaker.
struct Peer {
  UdpSpeaker speaker;
  std::unique_ptr<Engine> engine;
  std::uint64_t id = 0;
  std::map<std::string, std::string> state;  // event type -> last state
  std::string local_sdp;
  std::int64_t local_version = -1;
  std::vector<std::string> tones;
  std::string trace;

  explicit Peer(int freq, json ice = json::array(), std::string source = "") {
    EngineOptions o;
    o.audio_source = source.empty() ? tone_source(freq) : source;
    o.audio_sink = speaker.fragment();
    engine = std::make_unique<Engine>(o);
    Result<std::uint64_t> made = engine->create(1, json{{"iceServers", ice}}, [this](const std::string& type, const json& d) {
      trace += type + (d.contains("state") ? ":" + d["state"].get<std::string>() : "") + " ";
      if (d.contains("state")) state[type] = d["state"];
      if (d.contains("sdp")) take_local(d);
      if (type == "dtmf") tones.push_back(d["tone"]);
    });
    EXPECT_TRUE(made) << *made.error;
    id = made.value;
    engine->set_track(id, true);
  }
  ~Peer() {
    if (engine) engine->close(id);
  }

  std::string describe(const std::string& type, const std::function<std::string(std::string)>& munge = {}) {
    Outcome made = wait([&](Done d) {
      type == "offer" ? engine->create_offer(id, d) : engine->create_answer(id, d);
    });
    EXPECT_FALSE(made.error) << *made.error;
    std::string sdp = made.value.value("sdp", "");
    if (munge) sdp = munge(sdp);
    Outcome set = wait([&](Done d) { engine->set_local(id, type, sdp, d); });
    EXPECT_FALSE(set.error) << *set.error;
    // Candidate events processed while waiting for the reply may carry a
    // newer view of the description than the reply itself.
    take_local(set.value);
    // What SIP.js does: wait for gathering, then read the description. The wait
    // ends when gathering completes; the limit only bounds a broken engine (a
    // sanitizer build on a busy machine needs well over a second).
    pump([&] { return state["gathering"] == "complete"; }, 20000);
    return local_sdp;
  }
  // Keeps the newest view of the local description: the highest version, and
  // within one version the one with the most candidates (they only grow).
  void take_local(const json& d) {
    std::int64_t v = d.value("version", std::int64_t{0});
    std::string sdp = d.value("sdp", "");
    if (v < local_version || (v == local_version && sdp.size() < local_sdp.size())) return;
    local_version = v;
    local_sdp = std::move(sdp);
  }
  Outcome apply(const std::string& type, const std::string& sdp) {
    return wait([&](Done d) { engine->set_remote(id, type, sdp, d); });
  }
};

void negotiate(Peer& a, Peer& b, const std::function<std::string(std::string)>& munge_offer = {},
               const std::function<std::string(std::string)>& munge_answer = {}) {
  std::string offer = a.describe("offer", munge_offer);
  ASSERT_FALSE(b.apply("offer", offer).error);
  std::string answer = b.describe("answer", munge_answer);
  Outcome o = a.apply("answer", answer);
  ASSERT_FALSE(o.error) << *o.error;
}

testing::AssertionResult connected(Peer& a, Peer& b) {
  if (pump([&] { return a.state["connection"] == "connected" && b.state["connection"] == "connected"; }, kHearWithinMs))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "connection states: " << a.state["connection"] << ", " << b.state["connection"]
                                     << "; ice: " << a.state["ice"] << ", " << b.state["ice"] << "; gathering: " << a.state["gathering"] << ", " << b.state["gathering"] << "; candidates in the answer: " << (b.local_sdp.find("a=candidate") != std::string::npos) << "\n a: " << a.trace << "\n b: " << b.trace << "\n a sdp:\n" << a.local_sdp << "\n b sdp:\n" << b.local_sdp;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// Keeps only the named codec (and telephone-event) in the audio line.
std::string only_codec(const std::string& sdp, const std::string& name) {
  std::smatch m;
  std::regex mline("m=audio (\\d+) (\\S+) ([0-9 ]+)\r\n");
  if (!std::regex_search(sdp, m, mline)) return sdp;
  std::string keep;
  std::string pts = m[3];
  std::istringstream is(pts);
  std::string pt;
  while (is >> pt) {
    std::regex map("a=rtpmap:" + pt + " ([A-Za-z0-9-]+)/");
    std::smatch mm;
    std::string codec = std::regex_search(sdp, mm, map) ? std::string(mm[1]) : (pt == "0" ? "PCMU" : pt == "8" ? "PCMA" : "");
    for (auto& c : codec) c = static_cast<char>(std::toupper(c));
    if (codec == name || codec == "TELEPHONE-EVENT") keep += (keep.empty() ? "" : " ") + pt;
  }
  return std::regex_replace(sdp, mline, "m=audio $1 $2 " + keep + "\r\n", std::regex_constants::format_first_only);
}

std::size_t count_dir(const char* path) {
  std::size_t n = 0;
  if (DIR* d = opendir(path)) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

}  // namespace

TEST(MediaEngine, BothEndsHearEachOtherForEveryCodec) {
  for (const char* codec : {"OPUS", "PCMU", "PCMA"}) {
    SCOPED_TRACE(codec);
    Peer a(440), b(1000);
    std::string name = codec;
    negotiate(a, b, [&](std::string s) { return name == "OPUS" ? s : only_codec(s, name); });
    ASSERT_TRUE(connected(a, b));
    EXPECT_TRUE(pump([&] { return a.speaker.hears(1000) && b.speaker.hears(440); }, kHearWithinMs))
        << "a hears 1000: " << a.speaker.hears(1000) << ", b hears 440: " << b.speaker.hears(440);
    std::regex answered("m=audio \\d+ \\S+ (\\d+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(b.local_sdp, m, answered));
    const char* pt = name == "PCMU" ? "0" : name == "PCMA" ? "8" : "111";
    EXPECT_EQ(m[1], pt);
  }
}

TEST(MediaEngine, DescriptionsCarryCandidatesDefaultAddressAndTelephoneEvent) {
  Peer a(440), b(1000);
  std::string offer = a.describe("offer");
  ASSERT_FALSE(b.apply("offer", offer).error);
  std::string answer = b.describe("answer");
  for (const std::string* sdp : {&offer, &answer}) {
    EXPECT_NE(sdp->find("a=candidate:"), std::string::npos) << *sdp;
    EXPECT_EQ(sdp->find(" tcp "), std::string::npos) << *sdp;
    EXPECT_EQ(sdp->find(" TCP "), std::string::npos) << *sdp;
    EXPECT_EQ(sdp->find("fe80:"), std::string::npos) << *sdp;
    EXPECT_EQ(sdp->find("m=audio 9 "), std::string::npos) << *sdp;
    EXPECT_NE(sdp->find("telephone-event/"), std::string::npos) << *sdp;
    EXPECT_NE(sdp->find("a=fingerprint:sha-256 "), std::string::npos) << *sdp;
    EXPECT_NE(sdp->find("a=rtcp-mux"), std::string::npos) << *sdp;
    EXPECT_NE(sdp->find("\r\n"), std::string::npos);
  }
  EXPECT_NE(answer.find("a=setup:active"), std::string::npos) << answer;
  ASSERT_FALSE(a.apply("answer", answer).error);
  ASSERT_TRUE(connected(a, b));

  // A re-offer keeps its candidates and address.
  std::string again = a.describe("offer");
  EXPECT_NE(again.find("a=candidate:"), std::string::npos) << again;
  EXPECT_EQ(again.find("c=IN IP4 0.0.0.0"), std::string::npos) << again;
  ASSERT_FALSE(b.apply("offer", again).error);
  std::string reanswer = b.describe("answer");
  EXPECT_NE(reanswer.find("a=candidate:"), std::string::npos) << reanswer;
  EXPECT_EQ(reanswer.find("c=IN IP4 0.0.0.0"), std::string::npos) << reanswer;
  ASSERT_FALSE(a.apply("answer", reanswer).error);
}

TEST(MediaEngine, HoldStopsTheHeldSideAndResumeBringsAudioBack) {
  Peer a(440), b(1000);
  negotiate(a, b);
  ASSERT_TRUE(connected(a, b));
  ASSERT_TRUE(pump([&] { return a.speaker.hears(1000) && b.speaker.hears(440); }, kHearWithinMs));

  // a holds: its offer is rewritten to sendonly; b answers recvonly.
  b.engine->set_direction(b.id, "sendrecv");
  negotiate(a, b, [](std::string s) { return replace_all(s, "a=sendrecv\r\n", "a=sendonly\r\n"); });
  EXPECT_NE(b.local_sdp.find("a=recvonly\r\n"), std::string::npos) << b.local_sdp;
  EXPECT_TRUE(pump([&] { return a.speaker.silent() && b.speaker.hears(440); }, kHearWithinMs));

  // Resume: plain offer again.
  negotiate(a, b);
  EXPECT_NE(b.local_sdp.find("a=sendrecv\r\n"), std::string::npos) << b.local_sdp;
  EXPECT_TRUE(pump([&] { return a.speaker.hears(1000) && b.speaker.hears(440); }, kHearWithinMs));
}

TEST(MediaEngine, MutingSendsSilenceAndDisablingPlaybackSilencesTheSpeaker) {
  Peer a(440), b(1000);
  negotiate(a, b);
  ASSERT_TRUE(connected(a, b));
  ASSERT_TRUE(pump([&] { return b.speaker.hears(440); }, kHearWithinMs));
  a.engine->set_send_enabled(a.id, false);
  EXPECT_TRUE(pump([&] { return b.speaker.silent(); }, kHearWithinMs));
  a.engine->set_send_enabled(a.id, true);
  EXPECT_TRUE(pump([&] { return b.speaker.hears(440); }, kHearWithinMs));
  b.engine->set_receive_enabled(b.id, false);
  EXPECT_TRUE(pump([&] { return b.speaker.silent(); }, kHearWithinMs));
}

TEST(MediaEngine, TelephoneEventsArriveAsTones) {
  Peer a(440), b(1000);
  negotiate(a, b);
  ASSERT_TRUE(connected(a, b));
  for (const char* tone : {"5", "#"}) {
    Outcome o = wait([&](Done d) { a.engine->play_tone(a.id, tone, 120, d); });
    ASSERT_FALSE(o.error) << *o.error;
    EXPECT_TRUE(pump([&] { return !b.tones.empty() && b.tones.back() == tone; }, kHearWithinMs)) << tone;
    pump([] { return false; }, 200);  // the tone's end and the gap before the next one
  }
  EXPECT_EQ(b.tones.size(), 2u);
  Outcome o = wait([&](Done d) { b.engine->play_tone(b.id, "1", 120, d); });
  ASSERT_FALSE(o.error);
  EXPECT_TRUE(pump([&] { return !a.tones.empty() && a.tones.back() == "1"; }, kHearWithinMs));
  EXPECT_TRUE(wait([&](Done d) { a.engine->play_tone(a.id, "x", 120, d); }).error);
}

// Keys pressed before the microphone's first audio (a device that starts
// late): the tones wait for it, go out in order, and the audio is not held
// up behind them.
TEST(MediaEngine, TonesBeforeTheMicrophoneStartsWaitForItsAudio) {
  Peer a(440, json::array(),
         tone_source(440) + " ! queue min-threshold-time=1500000000 max-size-time=0 max-size-buffers=0 max-size-bytes=0");
  Peer b(1000);
  negotiate(a, b);
  ASSERT_TRUE(connected(a, b));
  for (const char* tone : {"1", "2", "3"}) {
    Outcome o = wait([&](Done d) { a.engine->play_tone(a.id, tone, 120, d); });
    ASSERT_FALSE(o.error) << *o.error;
  }
  EXPECT_TRUE(pump([&] { return b.tones.size() >= 3; }, kHearWithinMs)) << b.tones.size();
  EXPECT_EQ(b.tones, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(pump([&] { return b.speaker.hears(440); }, kHearWithinMs));
}

TEST(MediaEngine, UnusableRemoteDescriptionsFailCleanly) {
  Peer a(440);
  std::string good;
  {
    Peer b(1000);
    good = b.describe("offer");
  }
  struct Case {
    const char* what;
    std::string sdp;
  } cases[] = {
      {"empty", ""},
      {"garbage", "hello world"},
      {"binary", std::string("v=0\r\n\0\xff\xfe", 8)},
      {"no media", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"},
      {"plain RTP", replace_all(good, "UDP/TLS/RTP/SAVPF", "RTP/AVP")},
      {"no ICE credentials", std::regex_replace(good, std::regex("a=ice-(ufrag|pwd):[^\r]*\r\n"), "")},
      {"no fingerprint", std::regex_replace(good, std::regex("a=fingerprint:[^\r]*\r\n"), "")},
      {"video only", replace_all(good, "m=audio", "m=video")},
      {"truncated", good.substr(0, good.size() / 3)},
  };
  for (const Case& c : cases) {
    Outcome o = a.apply("offer", c.sdp);
    EXPECT_TRUE(o.error.has_value()) << c.what;
  }
  EXPECT_TRUE(a.apply("pranswer", good).error.has_value());
  EXPECT_FALSE(a.apply("offer", good).error.has_value());
}

TEST(MediaEngine, SessionLevelAttributesAreMovedToTheMediaLine) {
  // A PBX-style offer: credentials, fingerprint and setup at session level, no mid.
  Peer a(440), b(1000);
  std::string offer = a.describe("offer");
  std::smatch u, p, f;
  ASSERT_TRUE(std::regex_search(offer, u, std::regex("a=ice-ufrag:[^\r]*\r\n")));
  ASSERT_TRUE(std::regex_search(offer, p, std::regex("a=ice-pwd:[^\r]*\r\n")));
  ASSERT_TRUE(std::regex_search(offer, f, std::regex("a=fingerprint:[^\r]*\r\n")));
  std::string moved = std::regex_replace(offer, std::regex("a=(ice-ufrag|ice-pwd|fingerprint|setup|mid|group):[^\r]*\r\n"), "");
  moved = replace_all(moved, "t=0 0\r\n", "t=0 0\r\n" + std::string(u[0]) + std::string(p[0]) + std::string(f[0]) + "a=setup:actpass\r\n");
  ASSERT_FALSE(b.apply("offer", moved).error);
  std::string answer = b.describe("answer");
  ASSERT_FALSE(a.apply("answer", answer).error);
  EXPECT_TRUE(connected(a, b));
}

TEST(MediaEngine, ClosedConnectionsLeaveNothingBehind) {
  // Warm up GStreamer's own threads and caches once.
  {
    Peer a(440), b(1000);
    negotiate(a, b);
    connected(a, b);
  }
  pump([] { return false; }, 300);
  std::size_t elements = Engine::live_elements();
  std::size_t fds = count_dir("/proc/self/fd");
  std::size_t threads = count_dir("/proc/self/task");
  for (int i = 0; i < 50; i++) {
    Peer a(440), b(1000);
    negotiate(a, b);
    ASSERT_TRUE(connected(a, b)) << "cycle " << i;
  }
  pump([&] { return Engine::live_elements() <= elements && count_dir("/proc/self/task") <= threads; }, 5000);
  EXPECT_LE(Engine::live_elements(), elements);
  EXPECT_LE(count_dir("/proc/self/fd"), fds);
  EXPECT_LE(count_dir("/proc/self/task"), threads);
}

TEST(MediaEngine, CaptureCheckReportsLikeABrowser) {
  struct Case {
    std::string source;
    const char* expect;  // error prefix, or nullptr
  } cases[] = {
      {tone_source(440), nullptr},
      // A device whose first samples come 4 s after it opened (some USB and
      // Bluetooth microphones): it has opened, the call may go on.
      {"audiotestsrc is-live=true ! queue min-threshold-time=4000000000 max-size-time=0 max-size-buffers=0 "
       "max-size-bytes=0",
       nullptr},
      {"filesrc location=/nonexistent/mic.raw", "NotFoundError"},
      {"no-such-element", "NotFoundError"},
  };
  for (const Case& c : cases) {
    EngineOptions o;
    o.audio_source = c.source;
    Engine e(o);
    Outcome out = wait([&](Done d) { e.check_capture(d); });
    if (!c.expect) {
      EXPECT_FALSE(out.error) << c.source << ": " << *out.error;
    } else {
      ASSERT_TRUE(out.error) << c.source;
      EXPECT_EQ(out.error->rfind(c.expect, 0), 0u) << *out.error;
    }
  }
}

TEST(MediaEngine, APeerWhoseCertificateDoesNotMatchItsFingerprintIsCutOff) {
  Peer a(440), b(1000);
  std::string offer = a.describe("offer");
  ASSERT_FALSE(b.apply("offer", offer).error);
  std::string answer = b.describe("answer");
  // Same shape, other certificate: flip the first hex digit of the fingerprint.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(answer, m, std::regex("a=fingerprint:sha-256 ([0-9A-F])")));
  std::string forged = answer;
  forged[m.position(1)] = m[1] == "0" ? '1' : '0';
  ASSERT_FALSE(a.apply("answer", forged).error);
  EXPECT_TRUE(pump([&] { return a.state["connection"] == "failed"; }, 5000));
  pump([] { return false; }, 500);
  EXPECT_FALSE(a.speaker.hears(1000));
  EXPECT_FALSE(b.speaker.hears(440));
}

TEST(MediaEngine, AnUnreachableStunServerDoesNotHoldBackHostCandidates) {
  // 192.0.2.9 answers nothing (inside the test namespace).
  Peer a(440, json::array({{{"urls", "stun:192.0.2.9:19302"}}}));
  Outcome made = wait([&](Done d) { a.engine->create_offer(a.id, d); });
  ASSERT_FALSE(made.error);
  auto t0 = Clock::now();
  Outcome set = wait([&](Done d) { a.engine->set_local(a.id, "offer", made.value["sdp"], d); });
  ASSERT_FALSE(set.error);
  pump([&] { return a.local_sdp.find("a=candidate:") != std::string::npos; }, 500);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_NE(a.local_sdp.find("a=candidate:"), std::string::npos) << "after " << ms << " ms:\n" << a.local_sdp;
}

TEST(MediaEngine, AStunServerWhoseNameDoesNotResolveLetsGatheringComplete) {
  // No name resolves inside the test namespace: gathering ends with the host
  // candidates, and the description says so.
  Peer a(440, json::array({{{"urls", "stun:stun.example.invalid:19302"}}}));
  Outcome made = wait([&](Done d) { a.engine->create_offer(a.id, d); });
  ASSERT_FALSE(made.error);
  Outcome set = wait([&](Done d) { a.engine->set_local(a.id, "offer", made.value["sdp"], d); });
  ASSERT_FALSE(set.error);
  pump([&] { return a.state["gathering"] == "complete"; }, 20000);
  EXPECT_EQ(a.state["gathering"], "complete");
  EXPECT_NE(a.local_sdp.find("a=candidate:"), std::string::npos) << a.local_sdp;
  EXPECT_NE(a.local_sdp.find("a=end-of-candidates"), std::string::npos) << a.local_sdp;
}

TEST(MediaEngine, MissingPluginsFailTheCallWithAClearMessage) {
  // In a child process: GStreamer's registry loses webrtcbin there only. The
  // child is a fresh run of this test, not a fork: where the earlier tests of
  // this process left GStreamer's and GLib's threads running (the sanitizer
  // run has all of them in one process), a fork inherits the locks those
  // threads held at that moment, and the child waited on one for ever.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Engine probe{EngineOptions{}};
        (void)probe.available();  // initialises GStreamer
        GstRegistry* reg = gst_registry_get();
        GstPluginFeature* f = gst_registry_lookup_feature(reg, "webrtcbin");
        if (f) {
          gst_registry_remove_feature(reg, f);
          gst_object_unref(f);
        }
        EngineOptions o;
        o.audio_source = tone_source(440);
        Engine e(o);
        Result<std::uint64_t> made = e.create(1, json::object(), {});
        std::string error = made.error.value_or("");
        std::fprintf(stderr, "%s\n", error.c_str());
        std::fflush(stderr);
        _exit(!made && error.find("webrtcbin") != std::string::npos &&
                          error.find("gstreamer1.0-plugins-bad") != std::string::npos
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "calls are unavailable: GStreamer element webrtcbin is missing");
}

// The engine readies GStreamer and the process's DTLS certificate on a thread
// of its own ahead of the first call. Each case runs in a fresh process (as
// above), where nothing is loaded or made yet: a process that ends while the
// preparation runs (OpenSSL's exit clean-up must not pull its state from
// under the key being made), and a call that starts at once, while it runs.
TEST(MediaEngine, PreparingAheadOfTheFirstCallNeitherBreaksItNorTheProcessEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Engine{EngineOptions{}}.prepare();
        // The sound server's plugin is among the last the preparation loads
        // before it makes the key: the process ends about when the key is
        // being made.
        for (int i = 0; i < 5000; i++) {
          g_autoptr(GstPlugin) pulse = gst_is_initialized() ? gst_registry_find_plugin(gst_registry_get(), "pulseaudio") : nullptr;
          if (pulse && gst_plugin_is_loaded(pulse)) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        bool heard = false;
        {
          Engine{EngineOptions{}}.prepare();
          Peer a(440);
          Peer b(1000);
          negotiate(a, b);
          heard = connected(a, b) && pump([&] { return a.speaker.hears(1000) && b.speaker.hears(440); }, kHearWithinMs);
        }
        std::fprintf(stderr, "%s\n", heard ? "both ends heard" : "no audio");
        std::exit(heard ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "both ends heard");
}

TEST(MediaEngine, ASpeakerThatCannotOpenFailsTheConnectionWithItsReason) {
  EngineOptions o;
  o.audio_source = tone_source(440);
  o.audio_sink = "audioconvert ! wavenc ! filesink location=/nonexistent/speaker.wav";
  Engine e(o);
  Result<std::uint64_t> made = e.create(1, json::object(), {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error->rfind("the speaker cannot be opened: ", 0), 0u) << *made.error;
  EXPECT_EQ(e.connections(), 0u);
}
