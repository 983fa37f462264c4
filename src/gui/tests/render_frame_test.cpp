/*
 * Drives render_frame against a SetupWindowApp whose window and surface are in-memory doubles,
 * then checks single pixels and pixel counts in the presented buffer for each installer state,
 * window size, scale and animation time. The fixture builds two renderers once per suite, one over
 * the embedded artwork and one over flat synthetic frames. Each make_app call installs a fresh
 * FakeSurface and keeps a raw pointer to it for reading back. Expected positions are in layout
 * units of a 360 x 380 content area, centred in larger windows and multiplied by the scale factor.
 * Presenter failures and impossible sizes are injected through the doubles and checked on
 * window_error and the loop's exit flag.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "src/gui/render/render_frame.hpp"
#include "src/gui/render/renderer.hpp"
#include "src/gui/setup_window_app.hpp"
#include "src/gui/tests/render_test_support.hpp"

namespace updater_bootstrap::gui::render {
namespace {

using std::chrono::milliseconds;

// The presenter double: records the buffer, fails a step on request.
class FakeSurface : public window_toolkit::Surface {
 public:
  support::Result<void, std::string> resize(std::uint32_t width, std::uint32_t height) override {
    // A set failure string makes the step fail with exactly that text, and the size and buffer are
    // left as they were.
    if (fail_resize) return support::fail(*fail_resize);
    width_ = width;
    height_ = height;
    // Every resize refills the whole buffer with a word whose top byte is non-zero, so a pixel the
    // frame never writes keeps that byte and fails the zero-top-byte check in the checking test.
    buffer_.assign(std::size_t{width} * height, 0xDEADBEEF);
    return {};
  }
  support::Result<std::span<std::uint32_t>, std::string> buffer() override {
    if (fail_buffer) return support::fail(*fail_buffer);
    return std::span<std::uint32_t>(buffer_);
  }
  support::Result<void, std::string> present() override {
    if (fail_present) return support::fail(*fail_present);
    // Copies the current buffer into presented and counts the call, so pixel() only ever sees
    // presented frames.
    presented = buffer_;
    ++presents;
    return {};
  }

  std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const {
    // Row-major with width_ as the stride; at() throws std::out_of_range for a coordinate past the
    // presented buffer, including when nothing has been presented.
    return presented.at(std::size_t{y} * width_ + x);
  }

  std::optional<std::string> fail_resize;
  std::optional<std::string> fail_buffer;
  std::optional<std::string> fail_present;
  std::vector<std::uint32_t> presented;
  int presents = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;

 private:
  std::vector<std::uint32_t> buffer_;
};

class FakeWindow : public window_toolkit::Window {
 public:
  FakeWindow(std::uint32_t width, std::uint32_t height, double scale)
      : size_{width, height}, scale_(scale) {}
  window_toolkit::PhysicalSize inner_size() const override { return size_; }
  double scale_factor() const override { return scale_; }
  std::optional<window_toolkit::PhysicalPosition> inner_position() const override {
    return std::nullopt;
  }
  void set_visible(bool) override {}
  void request_redraw() override {}
  support::Result<std::unique_ptr<window_toolkit::Surface>, std::string> create_surface() override {
    return std::unique_ptr<window_toolkit::Surface>(std::make_unique<FakeSurface>());
  }

 private:
  window_toolkit::PhysicalSize size_;
  double scale_;
};

class FakeLoop : public window_toolkit::ActiveEventLoop {
 public:
  support::Result<std::unique_ptr<window_toolkit::Window>, std::string> create_window(
      const window_toolkit::WindowAttributes&) override {
    // Creating a window always fails here, so rendering can only go to the window that make_app
    // installs.
    return support::fail(std::string("no windows here"));
  }
  // exit only sets the flag; the tests read it to tell whether render_frame ended the loop.
  void exit() override { exited = true; }
  bool exiting() const override { return exited; }
  void set_wait_until(std::optional<std::chrono::steady_clock::time_point>) override {}
  bool exited = false;
};

constexpr std::uint32_t kBackground = 0x282B30;
constexpr std::uint32_t kCancel = 0x3C3F46;
constexpr std::uint32_t kRetry = 0x5865F2;
constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kInstallFill = 0x737F8D;

int channel(std::uint32_t word, int shift) { return static_cast<int>((word >> shift) & 0xFF); }

// Straight colour c at alpha a (0-255) over an opaque word.
std::uint32_t over(std::uint32_t below, std::uint32_t c, int a) {
  // Per channel: c * a / 255 + below * (255 - a) / 255, rounded half up. White at alpha 26 over
  // kBackground gives, for red, 26 + 40 * 229 / 255 = 61.9, which becomes 62.
  std::uint32_t out = 0;
  for (int shift : {16, 8, 0}) {
    const double v = channel(c, shift) * a / 255.0 + channel(below, shift) * (255 - a) / 255.0;
    out |= static_cast<std::uint32_t>(v + 0.5) << shift;
  }
  return out;
}

// Colour equality up to the rasteriser's rounding.
testing::AssertionResult near_colour(std::uint32_t actual, std::uint32_t expected) {
  for (int shift : {16, 8, 0}) {
    // Red, green and blue may each differ by at most 2; the top byte is not compared.
    if (std::abs(channel(actual, shift) - channel(expected, shift)) > 2) {
      return testing::AssertionFailure() << std::hex << "0x" << actual << " is not 0x" << expected;
    }
  }
  return testing::AssertionSuccess();
}

class RenderFrame : public testing::Test {
 protected:
  // Both renderers are built once and shared by every test in the suite, so whatever state they
  // hold, such as cached glyphs, carries over between tests.
  static void SetUpTestSuite() {
    renderer_ = make_test_renderer();
    // 22 flat frames, the count create_renderer accepts, so the animation test can identify each
    // frame by its red channel.
    solid_renderer_ = make_test_renderer(solid_frames(22));
  }
  static void TearDownTestSuite() {
    renderer_.reset();
    solid_renderer_.reset();
  }

  void SetUp() override {
    // make_test_renderer returns null when fonts or artwork fail; stopping here keeps render_frame
    // from running without a renderer.
    ASSERT_TRUE(renderer_);
    ASSERT_TRUE(solid_renderer_);
  }

  // An app with a fake window and surface; the animation started at start_.
  std::unique_ptr<SetupWindowApp> make_app(std::uint32_t width, std::uint32_t height, double scale,
                                           std::shared_ptr<Renderer> renderer = nullptr) {
    // The app owns the surface and window; surface_ is a raw view into that surface and is valid
    // only while the returned app lives.
    auto app = std::make_unique<SetupWindowApp>(window_toolkit::EventLoopProxy(nullptr), nullptr,
                                                renderer ? renderer : renderer_, start_);
    auto surface = std::make_unique<FakeSurface>();
    surface_ = surface.get();
    app->surface = std::move(surface);
    app->window = std::make_unique<FakeWindow>(width, height, scale);
    return app;
  }

  // Renders and writes the frame as <name>.png into the test's temporary
  // directory, for looking at.
  void render(SetupWindowApp& app, const std::string& name, milliseconds at = milliseconds(0)) {
    render_frame(app, loop_, start_ + at);
    // render_frame reports failure through window_error and the loop's exit flag; on success
    // exactly one present must have happened.
    ASSERT_FALSE(app.window_error) << *app.window_error;
    ASSERT_FALSE(loop_.exited);
    ASSERT_EQ(surface_->presents, 1);
    write_png(name);
  }

  void write_png(const std::string& name) const {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = surface_->width_;
    image.height = surface_->height_;
    image.format = PNG_FORMAT_BGRA;  // the words 0x00RRGGBB in memory order
    // Works on a copy so the presented words the tests check keep their zero top byte; setting it
    // here makes every PNG pixel opaque.
    std::vector<std::uint32_t> opaque(surface_->presented);
    for (std::uint32_t& word : opaque) word |= 0xFF000000;
    const std::string path = testing::TempDir() + "render_" + name + ".png";
    // A row stride of 0 lets libpng derive it from the width; no colormap is passed.
    png_image_write_to_file(&image, path.c_str(), 0, opaque.data(), 0, nullptr);
  }

  // Pixels whose colour differs from the background inside a rectangle.
  int changed_in(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) const {
    // Half-open rectangle, x0 <= x < x1 and y0 <= y < y1. Any word other than the exact background
    // counts, so anti-aliased edges count too.
    int n = 0;
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = x0; x < x1; ++x) n += surface_->pixel(x, y) != kBackground;
    }
    return n;
  }

  static inline std::shared_ptr<Renderer> renderer_;
  static inline std::shared_ptr<Renderer> solid_renderer_;
  // Every render time is an offset from this instant, which each app also receives as its
  // animation start.
  MonotonicInstant start_ = std::chrono::steady_clock::now();
  FakeSurface* surface_ = nullptr;
  FakeLoop loop_;
};

TEST_F(RenderFrame, CheckingShowsTitleStatusAndCancelWithoutABar) {
  auto app = make_app(360, 380, 1);
  render(*app, "checking");
  ASSERT_EQ(surface_->presented.size(), 360u * 380u);
  for (std::uint32_t word : surface_->presented) ASSERT_EQ(word >> 24, 0u);
  EXPECT_EQ(surface_->pixel(2, 2), kBackground);
  EXPECT_EQ(surface_->pixel(5, 375), kBackground);
  EXPECT_GT(changed_in(20, 8, 340, 32), 100) << "title";
  EXPECT_GT(changed_in(20, 208, 340, 236), 100) << "status";
  // Rows 238 to 320 hold the bar and the error message in other states; while checking, they must
  // stay untouched.
  EXPECT_EQ(changed_in(20, 238, 340, 320), 0) << "no bar, no message";
  // Cancel alone: 72..288 by 324..356, radius 4, label in the middle.
  EXPECT_EQ(surface_->pixel(80, 328), kCancel);
  EXPECT_EQ(surface_->pixel(280, 350), kCancel);
  // Columns 71 and 288 bound the button from outside, since its right edge at 288 is exclusive.
  EXPECT_EQ(surface_->pixel(71, 340), kBackground);
  EXPECT_EQ(surface_->pixel(288, 340), kBackground);
  EXPECT_EQ(surface_->pixel(100, 354), kCancel) << "no focus line";
  // Row 357 is one below the button's last row, 355.
  EXPECT_EQ(surface_->pixel(180, 357), kBackground);
  // The label is drawn on the button.
  int label = 0;
  for (std::uint32_t y = 331; y < 356; ++y) {
    // Any pixel inside the button that is not its fill colour is taken as label ink.
    for (std::uint32_t x = 72; x < 288; ++x) label += surface_->pixel(x, y) != kCancel;
  }
  EXPECT_GT(label, 50);
}

TEST_F(RenderFrame, HalfDownloadedShowsTheTranslucentFillNinetyUnitsWide) {
  auto app = make_app(360, 380, 1);
  app->state.summary.text = "Downloading…";
  app->state.summary.percentages = ProgressPercentages{50, 0};
  render(*app, "installing_50_0");
  // Expected colours are built the way they are layered: a white track at alpha 26 over the
  // background, then the fill colour at alpha 102 on that track.
  const std::uint32_t track = over(kBackground, kWhite, 26);
  const std::uint32_t download = over(track, kInstallFill, 102);
  EXPECT_TRUE(near_colour(surface_->pixel(100, 248), download));
  EXPECT_TRUE(near_colour(surface_->pixel(178, 248), download));
  // At 50 % the fill's edge lies between x = 178 and 182; the track runs on to at least 265 and
  // the background begins by 272.
  EXPECT_TRUE(near_colour(surface_->pixel(182, 248), track));
  EXPECT_TRUE(near_colour(surface_->pixel(265, 248), track));
  EXPECT_EQ(surface_->pixel(272, 248), kBackground);
  EXPECT_EQ(surface_->pixel(88, 248), kBackground);
  // No install fill and no highlight.
  EXPECT_TRUE(near_colour(surface_->pixel(100, 244), download));
  EXPECT_EQ(surface_->pixel(180, 253), kBackground);
}

TEST_F(RenderFrame, FullyInstalledShowsTheFillAndTheHighlight) {
  auto app = make_app(360, 380, 1);
  app->state.summary.text = "Installing…";
  app->state.summary.percentages = ProgressPercentages{100, 100};
  render(*app, "installing_100_100");
  // With both values at 100 the fill is opaque and equals kInstallFill exactly.
  EXPECT_EQ(surface_->pixel(150, 248), kInstallFill);
  EXPECT_EQ(surface_->pixel(266, 248), kInstallFill);
  // The highlight: 94..266 on row 244.
  const std::uint32_t highlight = over(kInstallFill, kWhite, 26);
  EXPECT_TRUE(near_colour(surface_->pixel(95, 244), highlight));
  EXPECT_TRUE(near_colour(surface_->pixel(265, 244), highlight));
  // x = 266 is past the highlight, so it must differ from the highlighted 265.
  EXPECT_NE(surface_->pixel(266, 244), surface_->pixel(265, 244));
  EXPECT_EQ(surface_->pixel(150, 245), kInstallFill);
}

TEST_F(RenderFrame, PausedShowsTheMessageBothButtonsAndTheFocusLineUnderRetry) {
  auto app = make_app(360, 380, 1);
  app->state.summary.percentages = ProgressPercentages{40, 20};
  app->state.error = "disk full";
  app->state.focused = kRetryNode;
  render(*app, "paused");
  // The message band 28..332 by 244..310 gains ink, while the 8-column strips on either side stay
  // empty.
  EXPECT_GT(changed_in(28, 244, 332, 310), 300) << "error message";
  EXPECT_EQ(changed_in(20, 236, 28, 320), 0);
  EXPECT_EQ(changed_in(332, 236, 340, 320), 0);
  // Cancel 72..174, Retry 186..288.
  EXPECT_EQ(surface_->pixel(76, 328), kCancel);
  EXPECT_EQ(surface_->pixel(170, 350), kCancel);
  // x = 180 falls in the gap between Cancel, which ends at 174, and Retry, which starts at 186.
  EXPECT_EQ(surface_->pixel(180, 340), kBackground);
  EXPECT_EQ(surface_->pixel(190, 328), kRetry);
  EXPECT_EQ(surface_->pixel(284, 350), kRetry);
  // The focus line: 190..284 on row 354.
  EXPECT_EQ(surface_->pixel(190, 354), kWhite);
  EXPECT_EQ(surface_->pixel(283, 354), kWhite);
  // Column 189, column 284 and row 353 lie just outside the white line, so they keep the Retry
  // fill; Cancel at row 354 has no line.
  EXPECT_EQ(surface_->pixel(189, 354), kRetry);
  EXPECT_EQ(surface_->pixel(284, 354), kRetry);
  EXPECT_EQ(surface_->pixel(200, 353), kRetry);
  EXPECT_EQ(surface_->pixel(100, 354), kCancel);
}

TEST_F(RenderFrame, CompletedShowsNoButtons) {
  auto app = make_app(360, 380, 1);
  app->state.summary = starting_summary();
  app->state.completed = CompletedInstall{{1, 0, 1}, start_};
  render(*app, "completed");
  EXPECT_GT(changed_in(20, 208, 340, 236), 50) << "status";
  // Everything from row 238 down, where the bar, message and buttons would go, must stay
  // background once the install is completed.
  EXPECT_EQ(changed_in(0, 238, 360, 380), 0);
}

TEST_F(RenderFrame, AWideWindowCentresTheContent) {
  auto app = make_app(1000, 380, 1);
  render(*app, "wide");
  ASSERT_EQ(surface_->presented.size(), 1000u * 380u);
  // (1000 - 360) / 2 = 320 columns of margin, so each layout x is shifted by 320 while y is
  // unchanged.
  EXPECT_EQ(surface_->pixel(320 + 80, 328), kCancel);
  EXPECT_EQ(surface_->pixel(320 + 71, 340), kBackground);
  EXPECT_EQ(surface_->pixel(320 + 287, 340), kCancel);
  EXPECT_EQ(surface_->pixel(320 + 288, 340), kBackground);
  // Both 320-column margins stay background.
  EXPECT_EQ(changed_in(0, 0, 320, 380), 0);
  EXPECT_EQ(changed_in(680, 0, 1000, 380), 0);
  EXPECT_GT(changed_in(340, 8, 660, 32), 100) << "title";
}

TEST_F(RenderFrame, ScaleOneAndAHalfScalesEverything) {
  // 600 x 600 at 1.5: content 540 x 570 at (30, 15).
  auto app = make_app(600, 600, 1.5);
  app->state.summary.percentages = ProgressPercentages{100, 100};
  render(*app, "scale_1_5");
  // Maps layout units to pixels: at(80, 328) is pixel (30 + 120, 15 + 492) = (150, 507).
  const auto at = [&](double x, double y) {
    return surface_->pixel(static_cast<std::uint32_t>(30 + x * 1.5),
                           static_cast<std::uint32_t>(15 + y * 1.5));
  };
  EXPECT_EQ(at(80, 328), kCancel);
  EXPECT_EQ(at(287.5, 350), kCancel);
  EXPECT_EQ(surface_->pixel(30 + 107, 15 + 500), kBackground);  // left of x = 72 units
  EXPECT_EQ(surface_->pixel(30 + 432, 15 + 500), kBackground);  // right of 288 units
  // Row 533 is 355.3 units and row 534 is 356 units, so the button's bottom edge at 356 units
  // falls between them.
  EXPECT_EQ(surface_->pixel(150, 15 + 533), kCancel);           // last row of the button
  EXPECT_EQ(surface_->pixel(150, 15 + 534), kBackground);
  EXPECT_EQ(at(150, 248), kInstallFill);
  EXPECT_EQ(surface_->pixel(30 + 403, 15 + 372), kInstallFill);  // 268.7 units
  EXPECT_EQ(surface_->pixel(30 + 406, 15 + 372), kBackground);   // 270.7 units
  EXPECT_GT(changed_in(60, 27, 540, 63), 200) << "title";
  // The margins stay background: 30 columns on each side and the last 15 rows.
  EXPECT_EQ(changed_in(0, 0, 30, 600), 0);
  EXPECT_EQ(changed_in(570, 0, 600, 600), 0);
  EXPECT_EQ(changed_in(0, 585, 600, 600), 0);
}

TEST_F(RenderFrame, ExactlyTheContentSizeAtOneAndAHalf) {
  auto app = make_app(540, 570, 1.5);
  render(*app, "content_540x570");
  // The double arguments, 110 and 488, are converted to uint32 in the call; with no margin, the
  // button starts at pixel (108, 486).
  EXPECT_EQ(surface_->pixel(72 * 1.5 + 2, 324 * 1.5 + 2), kCancel);
  EXPECT_EQ(surface_->pixel(539, 569), kBackground);
}

TEST_F(RenderFrame, PlaysTheFrameOfTheAnimationClock) {
  // Frame i has red 10 i + 20, and the cases fit 22 frames of 50 ms each: 0 ms is frame 0 (red
  // 20), 120 ms frame 2 (red 40), 1099 ms frame 21 (red 230), and 1100 ms wraps back to frame 0.
  const struct {
    milliseconds at;
    std::uint32_t red;
  } cases[] = {{milliseconds(0), 20},
               {milliseconds(1099), 230},
               {milliseconds(1100), 20},
               {milliseconds(120), 40}};
  for (const auto& c : cases) {
    // A fresh app and surface for each case, so each presented buffer belongs to this case alone.
    auto app = make_app(360, 380, 1, solid_renderer_);
    render_frame(*app, loop_, start_ + c.at);
    ASSERT_FALSE(app->window_error);
    // The frame covers 80..280 by 14..214 in a flat colour.
    const std::uint32_t frame = c.red << 16 | 200 << 8;
    EXPECT_EQ(surface_->pixel(81, 100), frame) << c.at.count();
    EXPECT_EQ(surface_->pixel(278, 150), frame) << c.at.count();
    EXPECT_EQ(surface_->pixel(180, 205), frame) << c.at.count();
    EXPECT_EQ(surface_->pixel(78, 100), kBackground) << c.at.count();
    EXPECT_EQ(surface_->pixel(281, 100), kBackground) << c.at.count();
    EXPECT_EQ(surface_->pixel(180, 215), kBackground) << c.at.count();
    write_png("solid_frame_" + std::to_string(c.at.count()));
  }
}

TEST_F(RenderFrame, AZeroSizedWindowDrawsNothing) {
  auto app = make_app(0, 380, 1);
  render_frame(*app, loop_, start_);
  EXPECT_FALSE(app->window_error);
  EXPECT_FALSE(loop_.exited);
  // A zero width gives nothing to draw: no present, no error, and the loop keeps running.
  EXPECT_EQ(surface_->presents, 0);
}

TEST_F(RenderFrame, PresenterFailuresEndTheLoopWithTheirText) {
  for (int step = 0; step < 3; ++step) {
    // A fresh loop per step, because an earlier step's exit would already have set the flag.
    FakeLoop loop;
    auto app = make_app(360, 380, 1);
    // A stale error is set first, so the check below shows that the failing step's text replaces
    // it.
    app->window_error = "earlier";
    // Steps 0, 1 and 2 fail resize, buffer and present in turn, and each step's text must reach
    // window_error unchanged.
    std::optional<std::string>* failing[] = {&surface_->fail_resize, &surface_->fail_buffer,
                                             &surface_->fail_present};
    *failing[step] = "presenter step " + std::to_string(step) + " failed";
    render_frame(*app, loop, start_);
    ASSERT_TRUE(app->window_error);
    EXPECT_EQ(*app->window_error, "presenter step " + std::to_string(step) + " failed");
    EXPECT_TRUE(loop.exited);
  }
}

TEST_F(RenderFrame, AWindowTooLargeToAllocateIsAFailure) {
  // 70000 x 70000 is 4.9 billion pixels; the error must be render_frame's own allocation text
  // rather than a presenter's, and nothing may be presented.
  auto app = make_app(70000, 70000, 1);
  render_frame(*app, loop_, start_);
  ASSERT_TRUE(app->window_error);
  EXPECT_EQ(*app->window_error, "Could not allocate installer surface");
  EXPECT_TRUE(loop_.exited);
  EXPECT_EQ(surface_->presents, 0);
}

}  // namespace
}  // namespace updater_bootstrap::gui::render
