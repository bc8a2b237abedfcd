// The presenter on a real window of an X server that the test starts for
// itself (Xvfb), read back from the server with xwd: what the window holds
// there must be the frame, alpha included (the window has a 32-bit visual).
// The window is at a device pixel ratio of 1.5, so that the backing store's
// rounding between its own pixels and the frame's is on the path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBackingStore>
#include <QGuiApplication>
#include <QPainter>
#include <QWindow>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display/present.h"
#include "display/render.h"
#include "support/test_support.h"

extern char **environ;

namespace {

using test_support::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only a bound for "happened rather than hung"; nothing is timed against it.
constexpr auto kGenerous = 15s;

// Qt delivers the window's events only while they are processed.
bool until_qt(const std::function<bool()> &condition) {
  return eventually(condition, kGenerous, [] { QGuiApplication::processEvents(); });
}
constexpr double kRatio = 1.5;

pid_t spawn(const std::vector<std::string> &args, const posix_spawn_file_actions_t *actions = nullptr) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An X server on a display number it picks itself (-displayfd), so that
// tests running side by side do not meet.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // None of the test's own outputs: a server left behind by a test that
    // died would otherwise keep the test runner waiting for their end.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "+extension", "RANDR",
                  "-nolisten", "tcp", "-noreset"},
                 &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGenerous).count())) == 1 &&
           read(fds[0], &c, 1) == 1 && c != '\n') {
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      reap(pid_);
    }
  }
  Xvfb(const Xvfb &) = delete;
  Xvfb &operator=(const Xvfb &) = delete;

  const std::string &display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The window's pixels as the server holds them, read by xwd.
struct Readback {
  uint32_t depth = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // alpha 255 when the window has none
};

uint32_t be32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

std::optional<Readback> read_window(WId window, const fs::path &file) {
  const pid_t pid = spawn({"xwd", "-silent", "-id", std::to_string(window), "-out", file.string()});
  if (pid < 0 || reap(pid) != 0) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  const std::string s(std::istreambuf_iterator<char>(in), {});
  if (s.size() < 100) return std::nullopt;
  // The header is 25 big-endian words, then the window's name, the colour
  // map (12 bytes an entry) and the image in the server's byte order.
  const uint32_t header = be32(s, 0), depth = be32(s, 12), width = be32(s, 16), height = be32(s, 20);
  const uint32_t lsb_first = be32(s, 28) == 0, bits = be32(s, 44), line = be32(s, 48);
  const uint32_t masks[3] = {be32(s, 56), be32(s, 60), be32(s, 64)};
  const size_t data = header + static_cast<size_t>(be32(s, 76)) * 12;
  if (bits != 32 || s.size() < data + static_cast<size_t>(line) * height) return std::nullopt;
  Readback out{depth, width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t at = data + static_cast<size_t>(y) * line + x * 4;
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) {
        const auto byte = static_cast<uint8_t>(s[at + (lsb_first ? 3 - i : i)]);
        v = v << 8 | byte;
      }
      uint8_t *px = &out.rgba[(static_cast<size_t>(y) * width + x) * 4];
      for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>((v & masks[c]) >> std::countr_zero(masks[c]));
      px[3] = depth == 32 ? static_cast<uint8_t>((v & ~(masks[0] | masks[1] | masks[2])) >> 24) : 255;
    }
  }
  return out;
}

// A frameless tool window with alpha, as the main window is, that answers
// its expose events as the shell does.
class TestWindow : public QWindow {
 public:
  bool answer_exposes = true;

  TestWindow() {
    setFlags(Qt::FramelessWindowHint | Qt::Tool);
    QSurfaceFormat f = format();
    f.setAlphaBufferSize(8);
    setFormat(f);
    setGeometry(20, 20, 200, 160);
  }

 protected:
  void exposeEvent(QExposeEvent *) override {
    if (isExposed() && answer_exposes) reflush_window_surface(*this);
  }
};

// Paints the whole window in one colour behind the presenter's back, through
// a backing store of the test's own.
void paint_over(QWindow &window, QColor colour) {
  QBackingStore store(&window);
  store.resize(window.size());
  const QRect all(QPoint(0, 0), window.size());
  store.beginPaint(all);
  {
    QPainter p(store.paintDevice());
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(all, colour);
  }
  store.endPaint();
  store.flush(all);
  QGuiApplication::sync();
}

// A panel with transparent rounded corners, pads and a translucent band.
DrawList pads(uint32_t first_pad) {
  DrawList list;
  fill_rounded_rect(list, Rect{0, 0, 200, 160}, 0x26211F);
  for (int i = 0; i < 4; ++i) {
    const double x = 40 + (i % 2) * 60, y = 40 + (i / 2) * 44;
    fill_rounded_rect(list, Rect{x, y, x + 48, y + 32}, i == 0 ? first_pad : 0xF9ECCF);
  }
  list.push_back(Fill{rect_path(20, 132, 180, 150), {}, to_rgba(0xFFE42F, 0.5f), FillRule::NonZero});
  return list;
}

class PresentX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Xvfb;
    if (server_->display().empty()) return;
    std::string runtime = (fs::temp_directory_path() / "present-x11-runtime-XXXXXX").string();
    if (mkdtemp(runtime.data()) == nullptr) return;
    runtime_ = runtime;
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("DISPLAY", server_->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_SCALE_FACTOR", "1.5", 1);
    unsetenv("QT_SCREEN_SCALE_FACTORS");
    unsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
    app_ = new QGuiApplication(argc_, argv_);
  }

  static void TearDownTestSuite() {
    // The surfaces go before the application does.
    release_window_surfaces();
    delete app_;
    app_ = nullptr;
    delete server_;
    server_ = nullptr;
    std::error_code ec;
    if (!runtime_.empty()) fs::remove_all(runtime_, ec);
  }

  void SetUp() override {
    if (app_ == nullptr) GTEST_SKIP() << "needs Xvfb";
    std::string pattern = (fs::temp_directory_path() / "present-x11-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    window_.emplace();
    window_->show();
    ASSERT_TRUE(until_qt([&] { return window_->isExposed(); }));
    ASSERT_EQ(window_->devicePixelRatio(), kRatio);
  }

  void TearDown() override {
    if (window_) {
      release_window_surface(*window_);
      window_.reset();
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::optional<Readback> read_back() {
    QGuiApplication::sync();
    return read_window(window_->winId(), dir_ / "window.xwd");
  }

  // The frame that a whole render gives.
  static std::vector<uint8_t> frame(const DrawList &list) {
    return render_draw_list(list, 0, 0, 300, 240, kRatio).pixels;
  }

  std::optional<TestWindow> window_;
  fs::path dir_;

  static inline Xvfb *server_ = nullptr;
  static inline fs::path runtime_;
  static inline QGuiApplication *app_ = nullptr;
  static inline int argc_ = 1;
  static inline char name_[] = "present_x11_test";
  static inline char *argv_[] = {name_, nullptr};
};

TEST_F(PresentX11, TheWindowHoldsTheFrame) {
  const DrawList list = pads(0xFF5526);
  present_window_frame(*window_, list, 1.0);
  const auto shown = read_back();
  ASSERT_TRUE(shown) << "xwd could not read the window";
  EXPECT_EQ(shown->depth, 32u);
  ASSERT_EQ(shown->width, 300u);
  ASSERT_EQ(shown->height, 240u);
  EXPECT_TRUE(shown->rgba == frame(list));
}

// The window is painted over behind the presenter's back first, so that what
// the incremental present flushed stands out: the recoloured pad's tiles
// (32, 32)-(160, 128) show the new frame, the rest keeps the paint. At a
// ratio of 1.5 the flushed area is rounded outwards by up to two pixels.
// A late expose of the newly mapped window would show the whole frame over
// the paint: this window ignores them.
TEST_F(PresentX11, RecolouringOnePadShowsOnlyItsTiles) {
  DrawList list = pads(0xFF5526);
  present_window_frame(*window_, list, 1.0);
  window_->answer_exposes = false;
  paint_over(*window_, QColor(0, 0, 255));
  list = pads(0x2A8650);
  present_window_frame(*window_, list, 1.0);

  const auto shown = read_back();
  ASSERT_TRUE(shown) << "xwd could not read the window";
  const std::vector<uint8_t> expected = frame(list);
  int wrong_inside = 0, wrong_outside = 0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 300; ++x) {
      const size_t at = (static_cast<size_t>(y) * 300 + x) * 4;
      const bool inside = x >= 32 && x < 160 && y >= 32 && y < 128;
      const bool outside = x < 30 || x >= 162 || y < 30 || y >= 130;
      const uint8_t blue[4] = {0, 0, 255, 255};
      bool frame_pixel = true, paint_pixel = true;
      for (int c = 0; c < 4; ++c) {
        frame_pixel = frame_pixel && shown->rgba[at + c] == expected[at + c];
        paint_pixel = paint_pixel && shown->rgba[at + c] == blue[c];
      }
      wrong_inside += inside && !frame_pixel;
      wrong_outside += outside && !paint_pixel;
    }
  }
  EXPECT_EQ(wrong_inside, 0);
  EXPECT_EQ(wrong_outside, 0);
}

// The server keeps no pixels for an unmapped window: mapping it again
// exposes it, and the expose shows the kept frame over whatever the window
// held. The last frame is presented while the window is unmapped, as a
// window's first frame is before it is shown.
TEST_F(PresentX11, MappingAgainBringsTheFrameBack) {
  present_window_frame(*window_, pads(0xFF5526), 1.0);
  present_window_frame(*window_, pads(0x2A8650), 1.0);
  paint_over(*window_, QColor(0, 0, 255));

  window_->hide();
  ASSERT_TRUE(until_qt([&] { return !window_->isExposed(); }));
  const DrawList list = pads(0x5590EE);
  present_window_frame(*window_, list, 1.0);
  window_->show();
  const std::vector<uint8_t> expected = frame(list);
  EXPECT_TRUE(until_qt([&] {
    const auto shown = read_back();
    return shown && shown->rgba == expected;
  }));
}

}  // namespace
