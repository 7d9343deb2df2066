// Start-up probe: runs a command on an X display and reports how long after
// exec the screen first shows what it settles on (the first paint of the
// page), and the idle memory of the command's whole process tree (PSS).
//
// startup-probe RUNS SETTLE_MS -- COMMAND...
// Prints: "first_paint_ms <median>", "pss_kib <median>" and "pss_anon_kib <median>".
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

static std::vector<uint32_t> grab(Display* d) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes a;
  XGetWindowAttributes(d, root, &a);
  XImage* img = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  std::vector<uint32_t> px;
  if (!img) return px;
  px.reserve(size_t(a.width) * a.height / 4);
  for (int y = 0; y < a.height; y += 2)
    for (int x = 0; x < a.width; x += 2) px.push_back(uint32_t(XGetPixel(img, x, y)));
  XDestroyImage(img);
  return px;
}

static double difference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1.0;
  size_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff += a[i] != b[i];
  return double(diff) / double(a.size());
}

static pid_t launch(char** argv) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execvp(argv[0], argv);
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

static void stop(pid_t pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// PSS of every process whose process group is the command's (its whole tree),
// and its anonymous part. The file-backed part of PSS shrinks when other
// programs on the machine map the same libraries (other WebKit or Chromium
// processes); the anonymous part is the tree's own.
struct Memory {
  long pss = 0;
  long anon = 0;
};

static Memory tree_memory_kib(pid_t pgid) {
  Memory total;
  DIR* dir = opendir("/proc");
  while (dirent* e = readdir(dir)) {
    pid_t p = atoi(e->d_name);
    if (p <= 0 || getpgid(p) != pgid) continue;
    std::ifstream f("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("Pss:", 0) == 0) total.pss += std::stol(line.substr(4));
      if (line.rfind("Pss_Anon:", 0) == 0) total.anon += std::stol(line.substr(9));
    }
  }
  closedir(dir);
  return total;
}

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: startup-probe RUNS SETTLE_MS -- COMMAND...\n");
    return 2;
  }
  int runs = std::atoi(argv[1]);
  int settle = std::atoi(argv[2]);
  char** cmd = argv + 4;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "startup-probe: no display\n");
    return 2;
  }
  auto blank = grab(d);

  // The settled picture and the idle memory.
  pid_t pid = launch(cmd);
  std::this_thread::sleep_for(std::chrono::milliseconds(settle));
  auto settled = grab(d);
  Memory m = tree_memory_kib(pid);
  std::vector<long> pss{m.pss}, anon{m.anon};
  stop(pid);
  if (difference(blank, settled) < 0.001) {
    std::fprintf(stderr, "startup-probe: nothing appeared on the screen\n");
    return 1;
  }

  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    pid = launch(cmd);
    double found = -1;
    while (std::chrono::duration<double, std::milli>(Clock::now() - t0).count() < settle * 3) {
      if (difference(grab(d), settled) < 0.01) {
        found = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settle));
    m = tree_memory_kib(pid);
    pss.push_back(m.pss);
    anon.push_back(m.anon);
    stop(pid);
    if (found >= 0) times.push_back(found);
  }
  XCloseDisplay(d);
  if (times.empty()) {
    std::fprintf(stderr, "startup-probe: the screen never settled the same way again\n");
    return 1;
  }
  std::sort(times.begin(), times.end());
  std::sort(pss.begin(), pss.end());
  std::sort(anon.begin(), anon.end());
  std::printf("first_paint_ms %.0f\npss_kib %ld\npss_anon_kib %ld\n", times[times.size() / 2], pss[pss.size() / 2],
              anon[anon.size() / 2]);
  return 0;
}
